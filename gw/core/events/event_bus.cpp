#include <algorithm>

#include "gw/core/events/output_queue.h"

namespace kovrin::gw {

namespace {
constexpr std::chrono::milliseconds kEndingTime(500);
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

void EventBus::add(Output& out, Output* after) {
    auto queue = std::make_unique<OutputQueue>(out, *this, limit_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_)
        if (q && after == &q->output()) queue->follow(*q);
    queues_.push_back(std::move(queue));
}

// Under the bus lock, so that every output sees the events in one order.
void EventBus::publish(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_)
        if (q && !q->forwarded(event.kind())) q->push(event);
}

void EventBus::publish(const std::vector<Event>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_)
        if (q) q->push(events);
}

void EventBus::queued() {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    ++pending_;
}

void EventBus::handled() {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (--pending_ == 0) drained_.notify_all();
}

bool EventBus::flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(pending_mutex_);
    return drained_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

// Every output finishes on its own thread, in the order they were added,
// while the others still take what it publishes; then the threads end.
void EventBus::finish(std::chrono::milliseconds grace) {
    std::vector<OutputQueue*> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        finished_ = true;
        for (auto& q : queues_) queues.push_back(q.get());
    }
    const auto until = std::chrono::steady_clock::now() + grace;
    std::vector<OutputQueue*> busy;
    for (OutputQueue* q : queues)
        if (!q->finish(until)) busy.push_back(q);
    flush(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
    // One that finished in time only has to take what came since and end,
    // even when another used up the grace.
    const auto ending = std::max(until, std::chrono::steady_clock::now() + kEndingTime);
    std::vector<OutputQueue*> left;
    for (OutputQueue* q : queues) {
        const bool stuck = std::find(busy.begin(), busy.end(), q) != busy.end();
        if (!q->stop(stuck ? std::chrono::steady_clock::now() : ending)) left.push_back(q);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_) {
        if (std::find(left.begin(), left.end(), q.get()) == left.end()) continue;
        abandoned_.push_back(q->output().name());
        q.release();  // its thread still runs on it
    }
}

std::string EventBus::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!abandoned_.empty())
        return abandoned_.front() + ": still busy when the run ended, stopped without it";
    for (const auto& q : queues_) {
        if (!q) continue;
        const Output& o = q->output();
        if (auto why = o.failure(); !why.empty()) return why;
        if (o.keeps_records() && q->dropped() > 0)
            return o.name() + ": " + std::to_string(q->dropped()) +
                   " events its queue could not take";
    }
    return {};
}

bool EventBus::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !abandoned_.empty();
}

std::vector<OutputDrops> EventBus::drops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OutputDrops> out;
    for (const auto& q : queues_)
        if (q) out.push_back({q->output().name(), q->dropped()});
    return out;
}

}  // namespace kovrin::gw
