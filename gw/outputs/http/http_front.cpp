#include "gw/outputs/http/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

const char* const kReasonNames[] = {"head_timeout",  "idle_timeout",   "total_limit",
                                    "address_limit", "head_too_large", "body_too_large",
                                    "bad_request",   "no_descriptor",  "stream_behind"};
static_assert(sizeof kReasonNames / sizeof *kReasonNames == kCloseReasons);

constexpr int kAcceptsPerTurn = 64;  // then the waiting connections get their turn
constexpr int kLongestWaitMs = 1000;
// A stream socket's own buffer, fixed (the kernel doubles it): left to
// grow, it took megabytes for a client that never read.
constexpr int kStreamSendBuffer = 16384;

// A deadline already passed gives 0, so poll() returns at once; a negative value would make it
// wait without end.
int ms_until(Clock::time_point t, Clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, kLongestWaitMs));
}

std::string address_text(const sockaddr_storage& a, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    return text;
}

// All of `bytes`, waiting up to `timeout_ms` whenever the socket takes none.
bool send_all(int fd, const std::string& bytes, int timeout_ms) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        pollfd p{fd, POLLOUT, 0};
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&p, 1, timeout_ms) > 0 &&
            !(p.revents & (POLLERR | POLLHUP)))
            continue;
        return false;
    }
    return true;
}
}  // namespace

const char* close_reason_name(CloseReason reason) {
    return kReasonNames[static_cast<size_t>(reason)];
}

struct HttpFront::Connection {
    int fd = -1;
    std::string address;
    int port = 0;
    std::string buffer;   // read, not yet answered
    HttpRequest request;  // the complete request at the buffer's start
    size_t length = 0;    // its bytes
    size_t requests = 0;
    bool kept_alive = false;  // answered a request before
    bool check = false;       // new bytes to examine
    bool eof = false;         // nothing more comes from the client
    Clock::time_point deadline;
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
};

// An event stream, or the rest of an answer that its socket did not take
// at once (no `stream`).
struct HttpFront::Streaming {
    std::unique_ptr<Connection> c;
    std::shared_ptr<ReplyStream> stream;
    bool keep = false;           // an answer's connection stays open after it
    std::string out;             // the client's queue: taken, not yet sent
    Clock::time_point progress;  // when the socket last took bytes
    bool chunked = true;         // HTTP/1.1's framing; 1.0's stream ends with the connection
    size_t allowance = 0;        // bytes it may fall behind by
    bool gone = false;           // closed by the client
};

HttpFront::HttpFront(HttpHandler handler, const HttpLimits& limits, size_t workers)
    : handler_(std::move(handler)), limits_(limits), workers_count_(workers) {}

HttpFront::~HttpFront() { stop(); }

int HttpFront::start(const std::string& host, int port) {
    const std::string h = host == "localhost" ? "127.0.0.1" : host;
    const bool v6 = h.find(':') != std::string::npos;
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
        auto& s = reinterpret_cast<sockaddr_in6&>(a);
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, h.c_str(), &s.sin6_addr) != 1)
            throw std::runtime_error("http: " + h + " is not an address");
        len = sizeof s;
    } else {
        auto& s = reinterpret_cast<sockaddr_in&>(a);
        s.sin_family = AF_INET;
        s.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, h.c_str(), &s.sin_addr) != 1)
            throw std::runtime_error("http: " + h + " is not an address");
        len = sizeof s;
    }
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (v6 && setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0)
        throw std::runtime_error("http: cannot listen on " + host + ":" + std::to_string(port) +
                                 ": " + std::strerror(errno));
    len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    int bound = 0;
    address_text(a, bound);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("http: no eventfd");
    poller_ = std::thread([this] { poll_loop(); });
    for (size_t i = 0; i < workers_count_; ++i) workers_.emplace_back([this] { work(); });
    return bound;
}

void HttpFront::stop() {
    if (stopping_.exchange(true)) return;
    { std::lock_guard<std::mutex> lock(mutex_); }  // no worker between its check and its wait
    if (wake_fd_ >= 0) wake();
    ready_.notify_all();
    if (poller_.joinable()) poller_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    for (auto& s : started_) streams_.push_back(std::move(s));
    for (auto& s : streams_) end_stream(*s, std::nullopt, s->out.empty());
    streams_.clear();
    started_.clear();
    waiting_.clear();
    requests_.clear();
    returned_.clear();
    for (int* fd : {&listen_fd_, &wake_fd_, &spare_fd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

ListenerStats HttpFront::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

// For a client closed before it had a Connection: it was not added to stats_.open, so that is not
// lowered here, unlike in close().
void HttpFront::count(CloseReason why) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.closed[static_cast<size_t>(why)];
}

// Takes mutex_ itself, so the caller must not hold it. The connection must already be counted in
// stats_.open. With a null `answer` the socket is closed without a word.
void HttpFront::close(std::unique_ptr<Connection> c, CloseReason why, const char* answer) {
    if (answer) {
        const std::string text = std::string("HTTP/1.1 ") + answer +
                                 "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        // Tried once without waiting: a client that does not read must not hold up the poll
        // thread, so a failed send is ignored.
        if (::send(c->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        }
    }
    c.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.closed[static_cast<size_t>(why)];
    --stats_.open;
}

// Room for one more connection of `address`: the oldest waiting connection
// of the address, or of all, goes when a limit is reached. The limit gone
// over when none can go (all are being answered).
std::optional<CloseReason> HttpFront::make_room(const std::string& address) {
    // Called before the new connection joins waiting_, so the counts leave it out and >= means no
    // room. With a limit of 8 per address, 3 busy and 5 waiting close the first of the waiting; 8
    // busy return AddressLimit. The front of waiting_ is the oldest because connections are added
    // at its end.
    size_t busy_here = 0, busy_all = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection a worker has handed back is no longer in busy_total_ and not yet in
        // waiting_, so it is added here to keep the total right.
        busy_all = busy_total_ + returned_.size();
        if (auto it = busy_.find(address); it != busy_.end()) busy_here = it->second;
    }
    const auto of_address = [&](const auto& c) { return c->address == address; };
    const size_t here = busy_here + static_cast<size_t>(std::count_if(waiting_.begin(),
                                                                      waiting_.end(), of_address));
    if (here >= limits_.max_per_address) {
        const auto it = std::find_if(waiting_.begin(), waiting_.end(), of_address);
        if (it == waiting_.end()) return CloseReason::AddressLimit;
        auto oldest = std::move(*it);
        waiting_.erase(it);
        close(std::move(oldest), CloseReason::AddressLimit, nullptr);
    }
    if (waiting_.size() + busy_all >= limits_.max_connections) {
        if (waiting_.empty()) return CloseReason::TotalLimit;
        auto oldest = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
        close(std::move(oldest), CloseReason::TotalLimit, nullptr);
    }
    return std::nullopt;
}

void HttpFront::accept_all() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        // The listening socket does not block, so an empty queue ends the turn through the error
        // path below.
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the client waiting first is taken and
            // closed at once, rather than left to be reported again and again.
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
                ::close(spare_fd_);
                // Closing the spare has freed one descriptor, which this accept can use. It is
                // opened again afterwards to be ready for the next shortage.
                const int dropped = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0) ::close(dropped);
                spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                count(CloseReason::NoDescriptor);
            }
            return;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->address = address_text(a, c->port);
        // Set once for the whole first request, head and body; later bytes do not extend it, so
        // sending slowly gains no time.
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.head_timeout_ms);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.accepted;
            ++stats_.open;
        }
        // The connection is counted as open before this, because close() lowers that count again
        // on refusal.
        if (const auto over = make_room(c->address)) {
            close(std::move(c), *over, "503 Service Unavailable");
            continue;
        }
        waiting_.push_back(std::move(c));
    }
}

void HttpFront::read_from(Connection& c) {
    char chunk[4096];
    // One byte more than the largest acceptable request. A buffer this full always gets a verdict
    // from examine(): without an end of head it is too large, with one it is refused or complete.
    // Reading can therefore stop here without leaving a connection stuck.
    const size_t most = limits_.max_head_bytes + limits_.max_body_bytes + 1;
    while (!c.eof && c.buffer.size() < most) {
        const ssize_t n = ::recv(c.fd, chunk, std::min(sizeof chunk, most - c.buffer.size()), 0);
        if (n > 0) {
            // The first bytes of a further request end the idle time and start the time allowed
            // for a request.
            if (c.buffer.empty() && c.kept_alive)
                c.deadline = Clock::now() + std::chrono::milliseconds(limits_.head_timeout_ms);
            c.buffer.append(chunk, static_cast<size_t>(n));
            c.check = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Bytes read before the end are still examined first, so a client that sends a whole
        // request and then shuts down its sending side gets an answer.
        c.eof = true;  // closed by the client, or failed
        return;
    }
}

void HttpFront::wake() {
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
    }
}

void HttpFront::poll_loop() {
    while (!stopping_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& c : returned_) {
                c->deadline = Clock::now() + std::chrono::milliseconds(limits_.idle_timeout_ms);
                c->check = !c->buffer.empty();
                waiting_.push_back(std::move(c));
            }
            returned_.clear();
            for (auto& s : started_) streams_.push_back(std::move(s));
            started_.clear();
        }
        const auto now = Clock::now();
        examine_waiting(now);
        std::vector<std::unique_ptr<Streaming>> going;
        for (auto& s : streams_)
            if (pump(*s, now)) going.push_back(std::move(s));
        streams_.swap(going);
        wait_for_events(now);
    }
}

// Requests read whole go to a worker; a connection over a limit is closed.
void HttpFront::examine_waiting(Clock::time_point now) {
    std::vector<std::unique_ptr<Connection>> still;
    for (auto& c : waiting_) {
        if (c->check) {
            c->check = false;
            switch (parse_request(c->buffer, limits_, c->request, c->length)) {
                case Parsed::Complete: {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++busy_[c->address];
                    ++busy_total_;
                    requests_.push_back(std::move(c));
                    ready_.notify_one();
                    continue;
                }
                case Parsed::HeadTooLarge:
                    close(std::move(c), CloseReason::HeadTooLarge,
                          "431 Request Header Fields Too Large");
                    continue;
                case Parsed::BodyTooLarge:
                    close(std::move(c), CloseReason::BodyTooLarge, "413 Payload Too Large");
                    continue;
                case Parsed::Bad:
                    close(std::move(c), CloseReason::BadRequest, "400 Bad Request");
                    continue;
                case Parsed::Partial:
                    break;
            }
        }
        if (c->eof) {  // closed by the client before a whole request
            c.reset();
            std::lock_guard<std::mutex> lock(mutex_);
            --stats_.open;
            continue;
        }
        if (now >= c->deadline) {
            const bool idle = c->buffer.empty();
            const CloseReason why =
                idle && c->kept_alive ? CloseReason::IdleTimeout : CloseReason::HeadTimeout;
            close(std::move(c), why, idle ? nullptr : "408 Request Timeout");
            continue;
        }
        still.push_back(std::move(c));
    }
    waiting_.swap(still);
}

void HttpFront::wait_for_events(Clock::time_point now) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    auto wait_until = now + std::chrono::milliseconds(kLongestWaitMs);
    for (const auto& c : waiting_) {
        fds.push_back({c->fd, POLLIN, 0});
        wait_until = std::min(wait_until, c->deadline);
    }
    for (const auto& s : streams_) {
        // An answer's client may send its next request: it stays unread.
        const short in = s->stream ? POLLIN : 0;
        fds.push_back({s->c->fd, static_cast<short>(in | (s->out.empty() ? 0 : POLLOUT)), 0});
        if (!s->out.empty())
            wait_until = std::min(
                wait_until, s->progress + std::chrono::milliseconds(limits_.write_timeout_ms));
    }
    if (::poll(fds.data(), fds.size(), ms_until(wait_until, Clock::now())) < 0 && errno != EINTR)
        return;
    if (fds[0].revents & POLLIN) {
        uint64_t n = 0;
        if (::read(wake_fd_, &n, sizeof n) < 0) {
        }
    }
    size_t i = 2;
    for (auto& c : waiting_)
        if (fds[i++].revents & (POLLIN | POLLHUP | POLLERR)) read_from(*c);
    for (auto& s : streams_) {
        if (!(fds[i++].revents & (POLLIN | POLLHUP | POLLERR)) || !s->stream) continue;
        char scratch[512];  // what a streaming client sends is not read as a request
        const ssize_t n = ::recv(s->c->fd, scratch, sizeof scratch, MSG_DONTWAIT);
        s->gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (fds[1].revents & POLLIN) accept_all();
}

// What the stream has queued goes to its client as far as the socket takes
// it. False once the stream is over (and closed): ended, left by its
// client, or behind by a whole queue or by a write time-out.
bool HttpFront::pump(Streaming& s, Clock::time_point now) {
    if (!s.stream) return pump_answer(s, now);
    ReplyStream::State state = ReplyStream::State::Open;
    const std::string text = s.gone ? std::string() : s.stream->take(state);
    if (s.gone || state == ReplyStream::State::Ended) {
        end_stream(s, std::nullopt, !s.gone && s.out.empty());
        return false;
    }
    // The first text (the snapshot) always fits.
    if (s.allowance == 0) s.allowance = std::max(limits_.stream_queue_bytes, 2 * text.size());
    if (s.out.empty()) s.progress = now;
    if (!text.empty()) s.out += s.chunked ? chunk(text) : text;
    if (!send_some(s, now)) {
        end_stream(s, std::nullopt, false);  // the client is gone
        return false;
    }
    const bool stalled =
        !s.out.empty() && now - s.progress >= std::chrono::milliseconds(limits_.write_timeout_ms);
    if (state == ReplyStream::State::Behind || s.out.size() > s.allowance || stalled) {
        end_stream(s, CloseReason::StreamBehind, false);
        return false;
    }
    return true;
}

// The rest of an answer; false once it is sent (its connection kept for
// the next request or closed), or its client failed or stalled.
bool HttpFront::pump_answer(Streaming& s, Clock::time_point now) {
    const bool sent = send_some(s, now);
    if (sent && !s.out.empty() &&
        now - s.progress < std::chrono::milliseconds(limits_.write_timeout_ms))
        return true;
    if (sent && s.out.empty() && s.keep)
        keep(std::move(s.c));
    else
        done_with(std::move(s.c));
    return false;
}

// As much of the stream's queue as the socket takes now; false when the
// connection failed.
bool HttpFront::send_some(Streaming& s, Clock::time_point now) {
    while (!s.out.empty()) {
        const ssize_t n = ::send(s.c->fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.out.erase(0, static_cast<size_t>(n));
            s.progress = now;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void HttpFront::end_stream(Streaming& s, std::optional<CloseReason> why, bool last_chunk) {
    if (last_chunk && s.chunked) {
        const std::string last = chunk("");
        if (::send(s.c->fd, last.data(), last.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        }
    }
    if (s.stream) {
        s.stream->release();
        std::lock_guard<std::mutex> lock(mutex_);
        --stats_.streams;
    }
    if (why) count(*why);
    done_with(std::move(s.c));
}

// A connection that was being answered closes.
void HttpFront::done_with(std::unique_ptr<Connection> c) {
    const std::string address = c->address;
    c.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_[address] == 0) busy_.erase(address);
    --busy_total_;
    --stats_.open;
}

// A connection answered whole waits for its next request.
void HttpFront::keep(std::unique_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_[c->address] == 0) busy_.erase(c->address);
    --busy_total_;
    c->kept_alive = true;
    returned_.push_back(std::move(c));
    wake();
}

void HttpFront::work() {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_ || requests_.empty()) return;
            c = std::move(requests_.front());
            requests_.pop_front();
            ++stats_.requests;
        }
        answer(std::move(c));
    }
}

void HttpFront::answer(std::unique_ptr<Connection> c) {
    const bool last = ++c->requests >= limits_.max_requests_per_connection;
    HttpReply reply;
    try {
        reply = handler_(c->request);
    } catch (const std::exception&) {
        reply = HttpReply{};
        reply.status = 500;
    }
    const bool close = last || !c->request.keep_alive();
    const std::string bytes = encode_reply(reply, c->request, close);
    const bool chunked = c->request.minor == 1;
    c->buffer.erase(0, c->length);
    c->length = 0;
    c->request = HttpRequest{};
    if (!reply.stream) return send_answer(std::move(c), bytes, !close);
    setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
    const bool sent = send_all(c->fd, bytes, limits_.write_timeout_ms);
    if (sent && !stopping_) {
        auto s = std::make_unique<Streaming>();
        s->chunked = chunked;
        s->c = std::move(c);
        s->stream = reply.stream;
        s->stream->watch([this] { wake(); });
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.streams;
        started_.push_back(std::move(s));
        wake();
        return;
    }
    reply.stream->release();
    done_with(std::move(c));
}

// What the socket takes now; the rest goes to the poll thread, so that a
// client that reads slowly or not at all holds no worker.
void HttpFront::send_answer(std::unique_ptr<Connection> c, const std::string& bytes,
                            bool keep_open) {
    const auto now = Clock::now();
    auto s = std::make_unique<Streaming>();
    s->c = std::move(c);
    s->out = bytes;
    s->progress = now;
    s->chunked = false;
    s->keep = keep_open;
    if (!send_some(*s, now) || stopping_ || (s->out.empty() && !keep_open))
        return done_with(std::move(s->c));
    if (s->out.empty()) return keep(std::move(s->c));
    std::lock_guard<std::mutex> lock(mutex_);
    started_.push_back(std::move(s));
    wake();
}

}  // namespace kovrin::gw
