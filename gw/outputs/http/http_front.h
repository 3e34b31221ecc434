// The listener in front of the HTTP routes. One thread accepts and reads
// every connection's request head (and body) within the limits; only a
// complete request is handed to a worker, which runs the routes on it. A
// slow or idle client therefore holds no worker, and one that goes over a
// limit is closed and counted.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gw/outputs/http/http_settings.h"
#include "gw/outputs/http/listener_stats.h"

namespace kovrin::gw {

// The routes of an httplib::Server, run on one request already read.
class RoutedServer : public httplib::Server {
public:
    // False when the connection is to be closed.
    bool serve(httplib::Stream& stream, bool close_after);
    // The library ends streamed answers unless it sees a listening socket.
    void set_listening(int fd) { svr_sock_ = fd; }
};

class HttpFront {
public:
    HttpFront(RoutedServer& routes, const HttpLimits& limits, size_t workers);
    ~HttpFront();

    // Binds (port 0: any free one) and starts; throws std::runtime_error.
    int start(const std::string& host, int port);
    void stop();
    ListenerStats stats() const;

    struct Connection;

private:
    void poll_loop();
    void work();
    void accept_all();
    std::optional<CloseReason> make_room(const std::string& address);
    void close(std::unique_ptr<Connection> c, CloseReason why, const char* answer);
    void read_from(Connection& c);
    void count(CloseReason why);

    RoutedServer& routes_;
    const HttpLimits limits_;
    const size_t workers_count_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int spare_fd_ = -1;  // given up to accept and close a client when descriptors run out
    std::atomic<bool> stopping_{false};
    std::thread poller_;
    std::vector<std::thread> workers_;

    // The poll thread's own: connections waiting for (the rest of) a request.
    std::vector<std::unique_ptr<Connection>> waiting_;

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Connection>> requests_;   // complete, for a worker
    std::vector<std::unique_ptr<Connection>> returned_;  // answered, kept alive
    std::map<std::string, size_t> busy_;                 // connections at a worker, by address
    size_t busy_total_ = 0;
    ListenerStats stats_;
};

}  // namespace kovrin::gw
