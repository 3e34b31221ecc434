#include "gw/core/control/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gw/core/control/control_dispatch.h"
#include "gw/core/control/control_feed.h"
#include "gw/core/control/control_protocol.h"
#include "gw/core/control/control_socket_place.h"
#include "gw/core/gateway.h"
#include "gw/core/process/service_notify.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxClients = 16;
// A connection that sends no whole request for this long is closed, unless
// one of its requests is under way.
constexpr std::chrono::seconds kIdle(5);
// How long a reply may take to leave before its reader is dropped.
constexpr int kSendMs = 2000;
// How often requests under way are looked at besides when one is done (the
// lines may stop, a deadline pass).
constexpr std::chrono::milliseconds kTick(100);

std::runtime_error failed(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path)
        throw std::runtime_error("control socket " + path + ": the path is empty or too long");
    std::memcpy(a.sun_path, path.c_str(), path.size());
    return a;
}

// True when something accepts connections at `path`.
bool answered(const sockaddr_un& a) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool yes = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return yes;
}

// The whole line, or false when the reader takes none of it in time.
bool send_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        pollfd p{fd, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&p, 1, kSendMs) > 0) continue;
        return false;
    }
    return true;
}

using Pending = std::shared_ptr<ControlDispatch::Pending>;

struct Client {
    int fd;
    std::string in;
    Clock::time_point heard;             // accepted, or its last whole request or reply
    std::optional<std::string> request;  // taken, not yet started: its meter is busy
    Pending pending;                     // under way on its meter's line
    bool eof = false;
    int subscriber = 0;  // its id in the feed once it subscribed
    std::string out;     // of a subscriber: what its socket did not take yet
    std::string asker;   // who connected, for the write log
    bool busy() const { return request || pending || subscriber; }
};

std::string refusal(const std::string& why) {
    ControlAnswer a;
    a.error = why;
    return answer_line(a, false);
}

// The connecting process, as the socket's credentials give it.
std::string peer_of(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return "the control socket";
    return "the control socket (pid " + std::to_string(cred.pid) + ", uid " +
           std::to_string(cred.uid) + ")";
}

std::string too_long() {
    return refusal("request longer than " + std::to_string(kMaxControlLine) + " bytes");
}
}  // namespace

struct ControlServer::Impl {
    Impl(Gateway& gw, const std::string& path, const std::string& config_file)
        : path(path),
          feed(gw.config(), bell,
               [&gw](int id) {
                   const Meter* m = gw.meter(id);
                   return m ? m->bus_load() : 0.0;
               }),
          dispatch(gw, config_file, bell, feed) {}
    ~Impl() {
        // A line may still finish a request it took: its bell rings nothing.
        bell->cut();
        for (const Client& c : clients) close(c.fd);
        if (listen_fd >= 0) close(listen_fd);
        if (wake_fd >= 0) close(wake_fd);
    }

    void serve();
    // Reads what the client sent; false when it is to be closed.
    bool take_in(Client& c);
    // Starts its requests and sends their replies, one at a time, in order;
    // false when the client is to be closed.
    bool advance(Client& c);
    // A subscriber: notices that it left and sends what its queue holds, as
    // much as the socket takes; false when it is to be closed.
    bool stream(Client& c, short revents);
    void drop(Client& c) {
        if (c.subscriber) feed.unsubscribe(c.subscriber);
        close(c.fd);
    }
    // Whatever the request, an answer and never a throw out of the thread.
    ControlDispatch::Started start(const std::string& line, const std::string& asker) {
        try {
            return dispatch.start(line, asker);
        } catch (const std::exception& e) {
            return {refusal(std::string("the request failed: ") + e.what()), nullptr};
        }
    }
    void accept_clients();
    // The connection that waited longest for a request of its own, closed
    // to make room; false when every one has a request under way.
    bool make_room();
    // Until when poll() may sleep.
    Clock::time_point next_wake() const;
    void answer_waiting();

    std::string path;
    std::atomic<bool> stopping{false};
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::shared_ptr<ControlBell> bell = std::make_shared<ControlBell>(wake_fd);
    ControlFeed feed;
    ControlDispatch dispatch;
    int listen_fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Client> clients;
    std::thread thread;
};

ControlServer::ControlServer(Gateway& gw, const std::string& path, const std::string& config_file)
    : impl_(std::make_unique<Impl>(gw, path, config_file)) {
    const sockaddr_un a = address_of(path);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("control socket " + path +
                                     ": a file that is no socket is there");
        if (answered(a))
            throw std::runtime_error("control socket " + path +
                                     " is in use: a runner answers there");
        // Nobody listens: left behind by a runner that did not end cleanly.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw failed("control socket " + path + ": cannot remove the stale one");
    }
    Impl& s = *impl_;
    if (s.wake_fd < 0) throw failed("control socket " + path);
    s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.listen_fd < 0) throw failed("control socket " + path);
    // The mode bind gives the file comes from the socket's own (less the
    // umask): never wider than 0660, then set to 0660 exactly.
    if (fchmod(s.listen_fd, 0660) != 0 ||
        bind(s.listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        throw failed("control socket " + path);
    if (chmod(path.c_str(), 0660) != 0 || lstat(path.c_str(), &st) != 0 ||
        listen(s.listen_fd, 8) != 0) {
        const auto e = failed("control socket " + path);
        unlink(path.c_str());
        throw e;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.thread = std::thread([&s] { s.serve(); });
    // Last: nothing after it throws, and the bus finishes before this goes.
    gw.bus().add(s.feed, ControlFeed::options());
}

ControlServer::~ControlServer() {
    Impl& s = *impl_;
    s.stopping = true;
    s.bell->ring();
    s.thread.join();
    // Only the file this one made: another runner may have replaced it.
    struct stat st {};
    if (lstat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino)
        unlink(s.path.c_str());
}

Clock::time_point ControlServer::Impl::next_wake() const {
    const auto now = Clock::now();
    auto wake = now + kIdle;
    for (const Client& c : clients) {
        if (c.subscriber) continue;  // woken by the feed's bell
        if (c.busy()) wake = std::min(wake, now + kTick);
        if (c.pending) wake = std::min(wake, ControlDispatch::until(*c.pending));
        if (!c.busy()) wake = std::min(wake, c.heard + kIdle);
    }
    return wake;
}

void ControlServer::Impl::serve() {
    while (!stopping) {
        std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        // A client whose request is under way is read after its reply.
        for (const Client& c : clients) {
            if (c.subscriber) {
                const bool ready = !c.out.empty() || feed.waiting(c.subscriber);
                fds.push_back({c.fd, static_cast<short>(POLLIN | (ready ? POLLOUT : 0)), 0});
            } else {
                fds.push_back({c.eof || c.busy() ? -1 : c.fd, POLLIN, 0});
            }
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_wake() - Clock::now());
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0) + 1)) <
            0) {
            if (errno == EINTR) continue;
            log_line(stderr, LogPriority::Error,
                     std::string("kovrin-gw: control socket: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents) {
            uint64_t rung;
            [[maybe_unused]] const ssize_t n = read(wake_fd, &rung, sizeof rung);
        }
        if (stopping) break;
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            const bool open = c.subscriber ? stream(c, fds[i + 2].revents)
                                           : (!fds[i + 2].revents || take_in(c)) && advance(c) &&
                                                 (c.busy() || Clock::now() < c.heard + kIdle);
            if (open)
                kept.push_back(std::move(c));
            else
                drop(c);
        }
        clients.swap(kept);
        if (fds[1].revents & POLLIN) accept_clients();
    }
    answer_waiting();
}

// On the way out, a request taken is answered.
void ControlServer::Impl::answer_waiting() {
    for (Client& c : clients) {
        if (c.subscriber) {
            stream(c, 0);
            feed.unsubscribe(c.subscriber);
        } else if (c.pending) {
            if (const auto a = dispatch.reply(*c.pending, true)) send_line(c.fd, *a);
        } else if (c.request) {
            send_line(c.fd, refusal("busy: the runner stopped polling (reloading or stopping) "
                                    "before the request was carried out"));
        }
    }
}

void ControlServer::Impl::accept_clients() {
    for (int fd; (fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        if (clients.size() >= kMaxClients && !make_room()) {
            send_line(fd, refusal("busy: too many connections"));
            close(fd);
            continue;
        }
        clients.push_back({fd, {}, Clock::now(), std::nullopt, nullptr, false, 0, {}, peer_of(fd)});
    }
    // Out of descriptors: the listener stays readable; wait a little
    // rather than spin.
    if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool ControlServer::Impl::make_room() {
    auto oldest = clients.end();
    for (auto it = clients.begin(); it != clients.end(); ++it)
        if (!it->busy() && (oldest == clients.end() || it->heard < oldest->heard)) oldest = it;
    if (oldest == clients.end()) return false;
    close(oldest->fd);
    clients.erase(oldest);
    return true;
}

bool ControlServer::Impl::take_in(Client& c) {
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) {
            c.eof = true;
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;
        c.in.append(buf, static_cast<size_t>(n));
        if (c.in.size() > kMaxControlLine && c.in.find('\n') == std::string::npos) {
            send_line(c.fd, too_long());
            return false;
        }
    }
}

bool ControlServer::Impl::advance(Client& c) {
    for (;;) {
        if (c.pending) {
            const auto a = dispatch.reply(*c.pending, stopping);
            if (!a) return true;
            c.pending.reset();
            if (!send_line(c.fd, *a)) return false;
            c.heard = Clock::now();
        }
        if (!c.request) {
            const size_t end = c.in.find('\n');
            if (end == std::string::npos) return !c.eof;
            std::string line = c.in.substr(0, end);
            c.in.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            c.heard = Clock::now();
            if (line.size() > kMaxControlLine) {
                send_line(c.fd, too_long());
                return false;
            }
            c.request = std::move(line);
        }
        ControlDispatch::Started s = start(*c.request, c.asker);
        if (s.later) return true;
        c.request.reset();
        if (s.subscribe) {
            c.subscriber = feed.subscribe();
            return stream(c, 0);
        }
        c.pending = std::move(s.pending);
        if (!c.pending && !send_line(c.fd, s.answer)) return false;
        if (!c.pending) c.heard = Clock::now();
    }
}

bool ControlServer::Impl::stream(Client& c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[512];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        // What a subscriber sends is not read: it only says it is there.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    }
    for (;;) {
        if (c.out.empty())
            for (const std::string& line : feed.take(c.subscriber)) c.out += line + "\n";
        if (c.out.empty()) return true;
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;
        c.out.erase(0, static_cast<size_t>(n));
        if (!c.out.empty()) return true;
    }
}

namespace {
// The default folder of the socket, made when it is not there.
void make_folder(const ControlSocketPlace& place) {
    if (mkdir(place.folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw failed("cannot make the folder " + place.folder + " of the control socket");
    if (!place.private_folder) return;
    struct stat st {};
    if (lstat(place.folder.c_str(), &st) != 0) throw failed(place.folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        throw std::runtime_error("the folder " + place.folder +
                                 " of the control socket is not this user's alone");
}
}  // namespace

std::unique_ptr<ControlServer> start_control_server(Gateway& gw, const std::string& config_file) {
    const ControlSocketPlace place =
        control_socket_place(gw.config().control_socket, config_file, runtime_places());
    if (place.path.empty()) return nullptr;
    try {
        if (!place.folder.empty()) make_folder(place);
        return std::make_unique<ControlServer>(gw, place.path, config_file);
    } catch (const std::exception& e) {
        log_line(stderr, LogPriority::Warning,
                 std::string("kovrin-gw: warning: ") + e.what() + "; running without it");
        return nullptr;
    }
}

}  // namespace kovrin::gw
