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
#include <stdexcept>
#include <thread>
#include <vector>

#include "gw/core/control/control_dispatch.h"
#include "gw/core/control/control_protocol.h"
#include "gw/core/control/control_socket_place.h"
#include "gw/core/gateway.h"
#include "gw/core/process/service_notify.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxClients = 16;
// A connection that sends no whole request for this long is closed.
constexpr std::chrono::seconds kIdle(60);
// How long a reply may take to leave before its reader is dropped.
constexpr int kSendMs = 2000;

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

struct Client {
    int fd;
    std::string in;
    Clock::time_point heard;
};
}  // namespace

struct ControlServer::Impl {
    Impl(Gateway& gw, const std::string& path, const std::string& config_file)
        : path(path), dispatch(gw, config_file, stopping) {}

    void serve();
    // False when the client is to be closed.
    bool take(Client& c);
    // Whatever the request, a reply and never a throw out of the thread.
    std::string answer(const std::string& line) {
        try {
            return dispatch.answer(line);
        } catch (const std::exception& e) {
            ControlAnswer a;
            a.error = std::string("the request failed: ") + e.what();
            return answer_line(a, false);
        }
    }

    std::string path;
    std::atomic<bool> stopping{false};
    ControlDispatch dispatch;
    int listen_fd = -1;
    int wake_fd = -1;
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
    s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.listen_fd < 0) throw failed("control socket " + path);
    // The mode bind gives the file comes from the socket's own (less the
    // umask): never wider than 0660, then set to 0660 exactly.
    if (fchmod(s.listen_fd, 0660) != 0 ||
        bind(s.listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const auto e = failed("control socket " + path);
        close(s.listen_fd);
        throw e;
    }
    if (chmod(path.c_str(), 0660) != 0 || lstat(path.c_str(), &st) != 0 ||
        listen(s.listen_fd, 8) != 0 || (s.wake_fd = eventfd(0, EFD_CLOEXEC)) < 0) {
        const auto e = failed("control socket " + path);
        unlink(path.c_str());
        close(s.listen_fd);
        throw e;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.thread = std::thread([&s] { s.serve(); });
}

ControlServer::~ControlServer() {
    Impl& s = *impl_;
    s.stopping = true;
    const uint64_t one = 1;
    if (write(s.wake_fd, &one, sizeof one) != sizeof one)
        log_line(stderr, LogPriority::Error,
                 "kovrin-gw: the control socket's thread cannot be woken");
    s.thread.join();
    // Only the file this one made: another runner may have replaced it.
    struct stat st {};
    if (lstat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino)
        unlink(s.path.c_str());
    for (const Client& c : s.clients) close(c.fd);
    close(s.listen_fd);
    close(s.wake_fd);
}

void ControlServer::Impl::serve() {
    while (!stopping) {
        std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        auto wake = Clock::now() + kIdle;
        for (const Client& c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
            wake = std::min(wake, c.heard + kIdle);
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0) + 1)) <
            0) {
            if (errno == EINTR) continue;
            log_line(stderr, LogPriority::Error,
                     std::string("kovrin-gw: control socket: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents) return;
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            const short ev = fds[i + 2].revents;
            const bool open = ev ? take(c) : Clock::now() < c.heard + kIdle;
            if (open)
                kept.push_back(std::move(c));
            else
                close(c.fd);
        }
        clients.swap(kept);
        if (fds[1].revents & POLLIN) {
            for (int fd;
                 (fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                if (clients.size() >= kMaxClients) {
                    ControlAnswer busy;
                    busy.error = "busy: too many connections";
                    send_line(fd, answer_line(busy, false));
                    close(fd);
                    continue;
                }
                clients.push_back({fd, {}, Clock::now()});
            }
            // Out of descriptors: the listener stays readable; wait a little
            // rather than spin.
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

bool ControlServer::Impl::take(Client& c) {
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return false;
        }
        c.in.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = c.in.find('\n')) != std::string::npos;) {
            std::string line = c.in.substr(0, end);
            c.in.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            c.heard = Clock::now();
            if (line.size() > kMaxControlLine) {
                ControlAnswer a;
                a.error = "request longer than " + std::to_string(kMaxControlLine) + " bytes";
                send_line(c.fd, answer_line(a, false));
                return false;
            }
            if (!send_line(c.fd, answer(line)) || stopping) return false;
        }
        if (c.in.size() > kMaxControlLine) {
            ControlAnswer a;
            a.error = "request longer than " + std::to_string(kMaxControlLine) + " bytes";
            send_line(c.fd, answer_line(a, false));
            return false;
        }
    }
    return true;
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
