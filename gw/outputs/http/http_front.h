// The HTTP listener. One thread accepts every connection and reads its
// request head (and body) within the limits; only a complete request is
// handed to a worker, which answers it. A slow or idle client therefore
// holds no worker, and one that goes over a limit is closed and counted.
// Streamed answers (event streams) are written by the same one thread as
// their clients take them, each from a bounded queue of its own, and so is
// the rest of any answer that its socket did not take at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gw/outputs/http/http_reply.h"
#include "gw/outputs/http/http_request.h"
#include "gw/outputs/http/http_settings.h"
#include "gw/outputs/http/listener_stats.h"

namespace kovrin::gw {

// Answers one request; called on a worker thread.
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpFront {
public:
    HttpFront(HttpHandler handler, const HttpLimits& limits, size_t workers);
    ~HttpFront();

    // Binds (port 0: any free one) and starts; throws std::runtime_error.
    int start(const std::string& host, int port);
    void stop();
    ListenerStats stats() const;

    struct Connection;
    struct Streaming;

private:
    void poll_loop();
    void examine_waiting(std::chrono::steady_clock::time_point now);
    void wait_for_events(std::chrono::steady_clock::time_point now);
    void work();
    void answer(std::unique_ptr<Connection> c);
    void send_answer(std::unique_ptr<Connection> c, const std::string& bytes, bool keep_open);
    void keep(std::unique_ptr<Connection> c);
    void accept_all();
    std::optional<CloseReason> make_room(const std::string& address);
    void close(std::unique_ptr<Connection> c, CloseReason why, const char* answer);
    void read_from(Connection& c);
    void count(CloseReason why);
    void wake();
    bool pump(Streaming& s, std::chrono::steady_clock::time_point now);
    bool pump_answer(Streaming& s, std::chrono::steady_clock::time_point now);
    static bool send_some(Streaming& s, std::chrono::steady_clock::time_point now);
    void end_stream(Streaming& s, std::optional<CloseReason> why, bool last_chunk);
    void done_with(std::unique_ptr<Connection> c);

    const HttpHandler handler_;
    const HttpLimits limits_;
    const size_t workers_count_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int spare_fd_ = -1;  // given up to accept and close a client when descriptors run out
    std::atomic<bool> stopping_{false};
    std::thread poller_;
    std::vector<std::thread> workers_;

    // The poll thread's own: connections waiting for (the rest of) a
    // request, and streamed answers.
    std::vector<std::unique_ptr<Connection>> waiting_;
    std::vector<std::unique_ptr<Streaming>> streams_;

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Connection>> requests_;   // complete, for a worker
    std::vector<std::unique_ptr<Connection>> returned_;  // answered, kept alive
    std::vector<std::unique_ptr<Streaming>> started_;    // heads sent, for the poll thread
    std::map<std::string, size_t> busy_;  // connections answered or streaming, by address
    size_t busy_total_ = 0;
    ListenerStats stats_;
};

}  // namespace kovrin::gw
