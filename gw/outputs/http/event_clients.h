// The browsers following /api/events: each has a bounded queue of its own.
// Events are handed over without waiting; a browser that falls behind by a
// whole queue is dropped (its page reconnects and starts from a snapshot).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gw/outputs/http/http_reply.h"

namespace kovrin::gw {

class EventClients {
public:
    static constexpr size_t kMaxClients = 4;  // by default
    static constexpr size_t kQueueLength = 256;

    struct Client {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> queue;
        bool dropped = false;
        bool closed = false;
        std::function<void()> wake;  // called when a message is queued or the stream ends
    };

    explicit EventClients(size_t max_clients = kMaxClients) : max_clients_(max_clients) {}

    // A new client with `first` queued; nullptr when max_clients follow already.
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
    const size_t max_clients_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Client>> clients_;
    uint64_t dropped_ = 0;
};

// One client's queue as the rest of its answer: the listener takes what is
// queued as the client takes it; after a while without news, a comment line
// keeps the connection alive.
class EventStream : public ReplyStream {
public:
    EventStream(EventClients& clients, std::shared_ptr<EventClients::Client> client)
        : clients_(clients), client_(std::move(client)) {}
    void watch(std::function<void()> wake) override;
    std::string take(State& state) override;
    void release() override { clients_.leave(client_); }

private:
    EventClients& clients_;
    const std::shared_ptr<EventClients::Client> client_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace kovrin::gw
