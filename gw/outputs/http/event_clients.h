// The browsers following /api/events: each has a bounded queue of its own.
// Events are handed over without waiting; a browser that falls behind by a
// whole queue is dropped (its page reconnects and starts from a snapshot).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovrin::gw {

class EventClients {
public:
    static constexpr size_t kMaxClients = 4;
    static constexpr size_t kQueueLength = 256;

    struct Client {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> queue;
        bool dropped = false;
        bool closed = false;
    };

    // A new client with `first` queued; nullptr when kMaxClients follow already.
    std::shared_ptr<Client> join(std::string first);
    void leave(const std::shared_ptr<Client>& c);
    // Queues `message` for every client; never waits on one.
    void push(const std::string& message);
    // Ends every stream.
    void close_all();
    size_t size() const;
    // Messages queued for `c`, waiting up to `wait` for the first; empty on
    // time-out. `open` turns false once the stream has to end.
    static std::string take(Client& c, std::chrono::milliseconds wait, bool& open);
    uint64_t dropped_total() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Client>> clients_;
    uint64_t dropped_ = 0;
};

}  // namespace kovrin::gw
