#include <algorithm>

#include "gw/core/events/output_queue.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;
// An output that finished in time gets this long to take what came since
// and end, even when another used up the grace.
constexpr std::chrono::milliseconds kEndingTime(500);
// Inside one call this long while finishing: the outputs after it go on.
constexpr std::chrono::milliseconds kStuck(250);
}  // namespace

OutputOptions& OutputOptions::taking(std::initializer_list<EventKind> only) {
    kinds = 0;
    for (EventKind k : only) kinds |= 1u << static_cast<unsigned>(k);
    return *this;
}

OutputOptions& OutputOptions::leaving_out(EventKind kind) {
    kinds &= ~(1u << static_cast<unsigned>(kind));
    return *this;
}

EventBus::EventBus(size_t queue_limit) : limit_(queue_limit) {}

EventBus::~EventBus() {
    std::vector<std::unique_ptr<OutputQueue>> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues.swap(queues_);
    }
    // Joins each thread once its queue is empty.
    queues.clear();
}

void EventBus::add(Output& out, const OutputOptions& options) {
    auto queue = std::make_unique<OutputQueue>(out, options, *this, limit_);
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.push_back(std::move(queue));
}

// Under the bus lock, so that every output sees the events in one order.
void EventBus::publish(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_)
        if (q) q->push(event);
}

void EventBus::publish(const std::vector<Event>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_)
        if (q) q->push(events);
}

void EventBus::queued(uint64_t n) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_ += n;
}

void EventBus::handled(uint64_t n) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_ -= n;
    if (pending_ == 0) drained_.notify_all();
}

bool EventBus::flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(pending_mutex_);
    return drained_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

// Every output finishes on its own thread, in the order they were added
// (the history commits before the uplink looks for rows a last time), while
// the others still take what it publishes; one stuck in a call is waited
// for after the rest. Then the threads end.
void EventBus::finish(std::chrono::milliseconds grace) {
    std::vector<OutputQueue*> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        finished_ = true;
        for (auto& q : queues_) queues.push_back(q.get());
    }
    const auto until = Clock::now() + grace;
    std::vector<OutputQueue*> late, busy;
    for (OutputQueue* q : queues) {
        q->ask_finish();
        // One that another kept waiting past the grace still gets its own time.
        const auto own = std::max(until, Clock::now() + kEndingTime);
        if (!q->wait_finished(own, kStuck)) late.push_back(q);
    }
    for (OutputQueue* q : late)
        if (!q->wait_finished(until)) busy.push_back(q);
    const auto ending = std::max(until, Clock::now() + kEndingTime);
    std::vector<OutputQueue*> left;
    for (OutputQueue* q : queues) {
        const bool stuck = std::find(busy.begin(), busy.end(), q) != busy.end();
        if (!q->stop(stuck ? Clock::now() : ending)) left.push_back(q);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_) {
        if (std::find(left.begin(), left.end(), q.get()) == left.end()) continue;
        left_.push_back(q.release());  // its thread still runs on it
    }
}

std::string EventBus::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const OutputQueue* q : left_)
        if (q->options().keeps_records)
            return q->options().name + ": still busy when the run ended, stopped without it (" +
                   std::to_string(q->records_held()) + " records not handed over)";
    for (const auto& q : queues_) {
        if (!q) continue;
        if (auto why = q->output().failure(); !why.empty()) return why;
        if (q->options().keeps_records && q->dropped() > 0)
            return q->options().name + ": " + std::to_string(q->dropped()) +
                   " events its queue could not take";
    }
    return {};
}

std::vector<std::string> EventBus::left_behind() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const OutputQueue* q : left_) names.push_back(q->options().name);
    return names;
}

bool EventBus::left_behind(const Output& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(left_.begin(), left_.end(),
                       [&](const OutputQueue* q) { return &q->output() == &out; });
}

std::vector<OutputDrops> EventBus::drops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OutputDrops> out;
    for (const auto& q : queues_)
        if (q) out.push_back({q->options().name, q->dropped()});
    for (const OutputQueue* q : left_) out.push_back({q->options().name, q->dropped()});
    return out;
}

}  // namespace kovrin::gw
