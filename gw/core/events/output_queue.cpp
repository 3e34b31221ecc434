#include "gw/core/events/output_queue.h"

namespace kovrin::gw {

OutputQueue::OutputQueue(Output& out, EventBus& bus, size_t limit)
    : out_(out), bus_(bus), limit_(limit), period_(out.tick()), thread_([this] { run(); }) {}

OutputQueue::~OutputQueue() {
    if (thread_.joinable()) stop(std::chrono::steady_clock::time_point::max());
}

bool OutputQueue::push(const Event& e) {
    if (!out_.wants(e.kind())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return push_locked(e);
}

void OutputQueue::push(const std::vector<Event>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Event& e : events)
        if (out_.wants(e.kind()) && !forwarded(e.kind())) push_locked(e);
}

bool OutputQueue::push_locked(const Event& e) {
    if (stopping_ && ended_flag_) return false;
    if (queue_.size() >= limit_) {
        ++dropped_;
        if (out_.keeps_records() && e.is<HistoryBody>() && !e.reloaded) ++unsaid_records_;
        return false;
    }
    bus_.queued();
    queue_.push_back(e);
    wake_.notify_one();
    return true;
}

void OutputQueue::follow(OutputQueue& upstream) {
    upstream_ = &upstream;
    std::lock_guard<std::mutex> lock(upstream.mutex_);
    upstream.downstream_.push_back(this);
}

uint64_t OutputQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void OutputQueue::say_lost(uint64_t records) {
    if (records == 0) return;
    bus_.publish(Event(0, ErrorBody{out_.name() + " could not take " + std::to_string(records) +
                                    " records: its queue was full"}));
}

void OutputQueue::run() {
    using Clock = std::chrono::steady_clock;
    const auto period = period_;
    auto next_tick = Clock::now() + period;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool ticking = period.count() > 0 && !finished_;
        if (ticking && Clock::now() >= next_tick) {
            lock.unlock();
            out_.on_tick();
            lock.lock();
            next_tick = std::max(next_tick + period, Clock::now());
            continue;
        }
        if (queue_.empty() && finishing_ && !finished_) {
            lock.unlock();
            out_.finish();
            lock.lock();
            finished_ = true;
            ended_.notify_all();
            continue;
        }
        if (queue_.empty()) {
            if (stopping_) break;
            if (ticking)
                wake_.wait_until(lock, next_tick, [this] {
                    return !queue_.empty() || stopping_ || (finishing_ && !finished_);
                });
            else
                wake_.wait(lock, [this] {
                    return !queue_.empty() || stopping_ || (finishing_ && !finished_);
                });
            continue;
        }
        Event e = std::move(queue_.front());
        queue_.pop_front();
        const uint64_t lost = unsaid_records_;
        unsaid_records_ = 0;
        lock.unlock();
        say_lost(lost);
        out_.on_event(e);
        lock.lock();
        const std::vector<OutputQueue*> downstream = downstream_;
        lock.unlock();
        for (OutputQueue* d : downstream) d->push(e);
        lock.lock();
        const bool idle = queue_.empty();
        lock.unlock();
        if (idle) out_.on_idle();
        bus_.handled();
        lock.lock();
    }
    const uint64_t lost = unsaid_records_;
    unsaid_records_ = 0;
    lock.unlock();
    say_lost(lost);
    lock.lock();
    ended_flag_ = true;
    ended_.notify_all();
}

bool OutputQueue::wait_for(std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point until, const bool& flag) {
    const auto set = [&flag] { return flag; };
    if (until != std::chrono::steady_clock::time_point::max())
        return ended_.wait_until(lock, until, set);
    ended_.wait(lock, set);
    return true;
}

bool OutputQueue::finish(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    finishing_ = true;
    wake_.notify_all();
    return wait_for(lock, until, finished_);
}

bool OutputQueue::stop(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    const bool ended = wait_for(lock, until, ended_flag_);
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();
    return ended;
}

}  // namespace kovrin::gw
