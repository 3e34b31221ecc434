// The messages the brokers' threads hand the writer: bounded, so that a
// writer waiting for PostgreSQL holds the brokers' threads back (and the
// brokers keep what follows) rather than filling memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "ingest/payload.h"

namespace kovrin::ingest {

class MessageQueue {
public:
    explicit MessageQueue(size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full, unless it is closed.
    void push(Message m) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
        queue_.push_back(std::move(m));
        ready_.notify_one();
    }
    // Up to `max` messages: as soon as `max` are there, else what is there
    // after `wait` from the first one (or nothing after `wait`).
    std::vector<Message> pop(size_t max, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + wait;
        ready_.wait_until(lock, until, [&] { return !queue_.empty(); });
        if (!queue_.empty()) ready_.wait_until(lock, until, [&] { return queue_.size() >= max; });
        std::vector<Message> out;
        while (!queue_.empty() && out.size() < max) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        room_.notify_all();
        return out;
    }
    // Lets every waiting push through (the run ends).
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        room_.notify_all();
    }

private:
    size_t capacity_;
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Message> queue_;
};

}  // namespace kovrin::ingest
