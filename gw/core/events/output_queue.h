// One output's side of the event bus: a bounded queue and the thread that
// hands its events to the output, and calls its tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "gw/core/events/event.h"

namespace kovrin::gw {

class OutputQueue {
public:
    OutputQueue(Output& out, EventBus& bus, size_t limit);
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues a copy; false when the output does not take it or the queue is
    // full (counted as dropped).
    bool push(const Event& e);
    // Queues those of `events` it takes (not reaching it through its
    // upstream) under one lock.
    void push(const std::vector<Event>& events);
    // Lets the thread hand on what is queued and then call the output's
    // finish(); it takes events on after that. True when finish() returned
    // before `until`.
    bool finish(std::chrono::steady_clock::time_point until);
    // Lets the thread hand on what is queued and end. True when it ended
    // before `until`; otherwise the thread is detached and this queue must
    // be left alive (the thread still uses it).
    bool stop(std::chrono::steady_clock::time_point until);
    uint64_t dropped() const;
    // Takes what `upstream` takes only once `upstream` has handled it.
    void follow(OutputQueue& upstream);
    // True when events of `kind` reach this queue through its upstream.
    bool forwarded(EventKind kind) const { return upstream_ && upstream_->out_.wants(kind); }
    Output& output() { return out_; }
    const Output& output() const { return out_; }

private:
    bool push_locked(const Event& e);
    void run();
    void say_lost(uint64_t records);
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until,
                  const bool& flag);

    Output& out_;
    EventBus& bus_;
    const size_t limit_;
    const std::chrono::milliseconds period_;  // of the tick, asked once
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<Event> queue_;
    bool finishing_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    bool ended_flag_ = false;
    uint64_t dropped_ = 0;
    uint64_t unsaid_records_ = 0;  // records dropped, no error event yet
    OutputQueue* upstream_ = nullptr;
    std::vector<OutputQueue*> downstream_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace kovrin::gw
