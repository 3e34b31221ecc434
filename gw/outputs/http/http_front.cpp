#include "gw/outputs/http/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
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
                                    "bad_request",   "no_descriptor"};
static_assert(sizeof kReasonNames / sizeof *kReasonNames == kCloseReasons);

constexpr int kAcceptsPerTurn = 64;  // then the waiting connections get their turn
constexpr int kLongestWaitMs = 1000;

// What the read bytes hold so far.
enum class Head { Partial, Complete, TooLarge, BodyTooLarge, Bad };

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A request is complete with its head and the body its Content-Length
// announces; `length` is then the bytes it takes.
Head examine(const std::string& b, const HttpLimits& limits, size_t& length) {
    const size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos)
        return b.size() > limits.max_head_bytes ? Head::TooLarge : Head::Partial;
    const size_t head = end + 4;
    if (head > limits.max_head_bytes) return Head::TooLarge;
    size_t body = 0;
    for (size_t at = b.find("\r\n") + 2; at < end;) {
        const size_t eol = b.find("\r\n", at);
        const std::string line = b.substr(at, eol - at);
        at = eol + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "transfer-encoding") return Head::Bad;
        if (name != "content-length") continue;
        if (value.empty() || value.size() > 9 ||
            value.find_first_not_of("0123456789") != std::string::npos)
            return Head::Bad;
        body = std::stoul(value);
        if (body > limits.max_body_bytes) return Head::BodyTooLarge;
    }
    length = head + body;
    return b.size() >= length ? Head::Complete : Head::Partial;
}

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
}  // namespace

const char* close_reason_name(CloseReason reason) {
    return kReasonNames[static_cast<size_t>(reason)];
}

struct HttpFront::Connection {
    int fd = -1;
    std::string address;
    int port = 0;
    std::string buffer;  // read, not yet taken by the routes
    size_t taken = 0;
    size_t length = 0;  // of the complete request at the buffer's start
    size_t requests = 0;
    bool kept_alive = false;  // answered a request before
    bool check = false;       // new bytes to examine
    bool eof = false;         // nothing more comes from the client
    Clock::time_point deadline;
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {
// One request already read, with the socket for the answer.
class FrontStream : public httplib::Stream {
public:
    FrontStream(HttpFront::Connection& c, int write_timeout_ms)
        : c_(c), write_timeout_ms_(write_timeout_ms) {}
    bool is_readable() const override { return c_.taken < c_.length; }
    bool is_writable() const override {
        pollfd p{c_.fd, POLLOUT, 0};
        return ::poll(&p, 1, write_timeout_ms_) > 0 && !(p.revents & (POLLERR | POLLHUP));
    }
    // Only the request handed over is read; nothing is waited for.
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, c_.length - c_.taken);
        std::memcpy(ptr, c_.buffer.data() + c_.taken, n);
        c_.taken += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            pollfd p{c_.fd, POLLOUT, 0};
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                ::poll(&p, 1, write_timeout_ms_) > 0 && !(p.revents & (POLLERR | POLLHUP)))
                continue;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address;
        port = c_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            ip = address_text(a, port);
    }
    // The library refuses descriptors that select() cannot take; this
    // stream never selects.
    socket_t socket() const override { return c_.fd < FD_SETSIZE ? c_.fd : INVALID_SOCKET; }

private:
    HttpFront::Connection& c_;
    const int write_timeout_ms_;
};
}  // namespace

bool RoutedServer::serve(httplib::Stream& stream, bool close_after) {
    bool closed = false;
    const bool ok = process_request(stream, close_after, closed, nullptr);
    return ok && !closed;
}

HttpFront::HttpFront(RoutedServer& routes, const HttpLimits& limits, size_t workers)
    : routes_(routes), limits_(limits), workers_count_(workers) {}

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
    routes_.set_listening(listen_fd_);
    poller_ = std::thread([this] { poll_loop(); });
    for (size_t i = 0; i < workers_count_; ++i) workers_.emplace_back([this] { work(); });
    return bound;
}

void HttpFront::stop() {
    if (stopping_.exchange(true)) return;
    { std::lock_guard<std::mutex> lock(mutex_); }  // no worker between its check and its wait
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
    }
    ready_.notify_all();
    routes_.set_listening(INVALID_SOCKET);
    if (poller_.joinable()) poller_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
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

void HttpFront::count(CloseReason why) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.closed[static_cast<size_t>(why)];
}

void HttpFront::close(std::unique_ptr<Connection> c, CloseReason why, const char* answer) {
    if (answer) {
        const std::string text = std::string("HTTP/1.1 ") + answer +
                                 "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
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
    size_t busy_here = 0, busy_all = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the client waiting first is taken and
            // closed at once, rather than left to be reported again and again.
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
                ::close(spare_fd_);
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
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.head_timeout_ms);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.accepted;
            ++stats_.open;
        }
        if (const auto over = make_room(c->address)) {
            close(std::move(c), *over, "503 Service Unavailable");
            continue;
        }
        waiting_.push_back(std::move(c));
    }
}

void HttpFront::read_from(Connection& c) {
    char chunk[4096];
    const size_t most = limits_.max_head_bytes + limits_.max_body_bytes + 1;
    while (!c.eof && c.buffer.size() < most) {
        const ssize_t n = ::recv(c.fd, chunk, std::min(sizeof chunk, most - c.buffer.size()), 0);
        if (n > 0) {
            if (c.buffer.empty() && c.kept_alive)
                c.deadline = Clock::now() + std::chrono::milliseconds(limits_.head_timeout_ms);
            c.buffer.append(chunk, static_cast<size_t>(n));
            c.check = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.eof = true;  // closed by the client, or failed
        return;
    }
}

void HttpFront::poll_loop() {
    std::vector<pollfd> fds;
    while (!stopping_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& c : returned_) {
                c->deadline = Clock::now() + std::chrono::milliseconds(limits_.idle_timeout_ms);
                c->check = !c->buffer.empty();
                waiting_.push_back(std::move(c));
            }
            returned_.clear();
        }
        // Requests already read whole, and limits passed.
        const auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> still;
        for (auto& c : waiting_) {
            if (c->check) {
                c->check = false;
                size_t length = 0;
                switch (examine(c->buffer, limits_, length)) {
                    case Head::Complete: {
                        c->length = length;
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++busy_[c->address];
                        ++busy_total_;
                        requests_.push_back(std::move(c));
                        ready_.notify_one();
                        continue;
                    }
                    case Head::TooLarge:
                        close(std::move(c), CloseReason::HeadTooLarge,
                              "431 Request Header Fields Too Large");
                        continue;
                    case Head::BodyTooLarge:
                        close(std::move(c), CloseReason::BodyTooLarge, "413 Payload Too Large");
                        continue;
                    case Head::Bad:
                        close(std::move(c), CloseReason::BadRequest, "400 Bad Request");
                        continue;
                    case Head::Partial:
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

        fds.assign({pollfd{wake_fd_, POLLIN, 0}, pollfd{listen_fd_, POLLIN, 0}});
        auto wait_until = now + std::chrono::milliseconds(kLongestWaitMs);
        for (const auto& c : waiting_) {
            fds.push_back({c->fd, POLLIN, 0});
            wait_until = std::min(wait_until, c->deadline);
        }
        if (::poll(fds.data(), fds.size(), ms_until(wait_until, Clock::now())) < 0 &&
            errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t n = 0;
            if (::read(wake_fd_, &n, sizeof n) < 0) {
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(*waiting_[i - 2]);
        if (fds[1].revents & POLLIN) accept_all();
    }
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
        const bool last = ++c->requests >= limits_.max_requests_per_connection;
        FrontStream stream(*c, limits_.write_timeout_ms);
        const bool keep = routes_.serve(stream, last) && !last;
        c->buffer.erase(0, c->length);
        c->taken = 0;
        c->length = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_[c->address] == 0) busy_.erase(c->address);
        --busy_total_;
        if (keep && !stopping_) {
            c->kept_alive = true;
            returned_.push_back(std::move(c));
            const uint64_t one = 1;
            if (::write(wake_fd_, &one, sizeof one) < 0) {
            }
        } else {
            c.reset();
            --stats_.open;
        }
    }
}

}  // namespace kovrin::gw
