// One output's side of the event bus: a bounded queue and the thread that
// hands its events to the output in batches, as its options say.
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
    using Clock = std::chrono::steady_clock;

    OutputQueue(Output& out, const OutputOptions& options, EventBus& bus, size_t limit);
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues a copy; false when the output does not take it or the queue is
    // full (counted as dropped).
    bool push(const Event& e);
    // Queues those of `events` it takes under one lock.
    void push(const std::vector<Event>& events);
    // Lets the thread hand on what is queued and then call the output's
    // finish(); it takes events on after that.
    void ask_finish();
    // True once finish() returned; false when `until` passed first, or when
    // the thread has been inside one call of the output for `stuck`.
    bool wait_finished(Clock::time_point until, Clock::duration stuck = Clock::duration::max());
    // Lets the thread hand on what is queued and end. True when it ended
    // before `until`; otherwise the thread is detached and this queue must
    // be left alive (the thread still uses it).
    bool stop(Clock::time_point until);
    uint64_t dropped() const;
    // Records (not of a reload) queued or in the batch being written.
    uint64_t records_held() const;
    const OutputOptions& options() const { return options_; }
    Output& output() { return out_; }
    const Output& output() const { return out_; }

private:
    bool push_locked(const Event& e);
    void run();
    // Calls the output with the lock let go, marked busy meanwhile.
    template <class Call>
    void call(std::unique_lock<std::mutex>& lock, Call&& what);
    void say_lost(uint64_t records);

    Output& out_;
    const OutputOptions options_;
    EventBus& bus_;
    const size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<Event> queue_;
    bool finishing_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    bool ended_flag_ = false;
    Clock::time_point busy_since_{};  // the output's call under way began ({}: none)
    uint64_t dropped_ = 0;
    uint64_t in_hand_ = 0;         // records of the batch being written
    uint64_t unsaid_records_ = 0;  // records dropped, no error event yet
    std::thread thread_;
};

}  // namespace kovrin::gw
