/*
 * Client side of the runner's control socket, a Unix stream socket that carries one JSON text per
 * line. Commands first learn whether to use it: route_to decides from the lock on a serial port,
 * answering_socket from a trial connection that is closed again. A one-shot request then opens its
 * own connection, sends a line and reads one back, while a Subscription keeps its connection and
 * its receive buffer for a stream of lines. Both share send_request and read_line, and failures
 * surface as std::runtime_error naming the socket.
 */
#include "gw/commands/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "framework/endpoint.h"
#include "framework/port_lock.h"
#include "gw/core/control/control_dispatch.h"
#include "gw/core/control/control_socket_place.h"

namespace kovrin::gw {

using namespace framework;

namespace {
// A connected socket, or -1 with errno set.
int connect_to(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Room for the terminating zero is part of the limit: with the 108 bytes Linux gives sun_path,
    // 107 characters pass and 108 are refused. The zeroed structure supplies the terminator that
    // memcpy leaves out.
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // close may overwrite errno, and callers build their message from connect's value.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Why the socket at `path` took no connection (`err` from connect): a user
// its mode leaves out is told so, not that nobody answers there.
std::string unreachable(const std::string& path, int err) {
    if (err == EACCES || err == EPERM)
        return "control socket " + path +
               ": permission denied (only its owner and group may connect)";
    return "control socket " + path + " does not answer (" + std::strerror(err) + ")";
}

// Owns one descriptor and closes it at the end of the scope, also when an exception leaves it. It
// accepts -1, so a failed connect_to can be wrapped first and tested afterwards. Copying is
// disabled because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};
}  // namespace

// The result refers into config, which must outlive it. Without --device, only a configuration of
// exactly one meter is accepted.
const MeterConfig& chosen_meter(const GwConfig& config, const Options& opt) {
    if (opt.has("device")) {
        const long long id = opt.number("device", -1, 0, INT32_MAX);
        for (const MeterConfig& m : config.meters)
            if (m.device_id == id) return m;
        throw ConfigError("no meter " + opt.get("device") + " in the configuration");
    }
    if (config.meters.size() != 1) throw UsageError("--device is required with several meters");
    return config.meters.front();
}

MeterRoute route_to(const std::string& config_file, const GwConfig& config,
                    const MeterConfig& meter) {
    // A network port has no serial lock to consult, so the route is direct.
    if (is_network_port(meter.port)) return {};
    pid_t holder = port_holder(meter.port);
    if (holder <= 0) {
        std::string why;
        // With no holder known, taking the lock is the test: success means the port is free, and
        // the descriptor is closed at once so that the command can open the port itself.
        const int fd = lock_port(meter.port, why);
        if (fd >= 0) {
            close(fd);
            // This match depends on the wording lock_port puts into why; a change there has to be
            // followed here, or a held port would be taken for one that cannot be opened.
            return {};
        }
        // A port that cannot be opened at all: the direct way says why.
        if (why.find(" is in use") == std::string::npos) return {};
        // The holder may have become known since the first look, so it is asked again for the
        // message; a missing pid is simply left out.
        holder = port_holder(meter.port);
    }
    const std::string held = "port " + meter.port + " is held by a running kovrin-gw" +
                             (holder > 0 ? " (pid " + std::to_string(holder) + ")" : "");
    const ControlSocketPlace place =
        control_socket_place(config.control_socket, config_file, runtime_places());
    if (place.path.empty())
        throw std::runtime_error(held + " and the configuration has no control socket");
    // Connecting shows now whether the socket takes requests, so the error can name the held port
    // as well. The probe closes on return.
    const Fd probe(connect_to(place.path));
    if (probe.get() < 0)
        throw std::runtime_error(held + " whose " + unreachable(place.path, errno));
    return {MeterRoute::Socket, place.path};
}

namespace {
// The request is taken by value because its config member is overwritten with the canonical path.
// The newline marks the end of the request.
void send_request(int fd, ControlRequest request, const std::string& config_file,
                  const std::string& where) {
    request.config = canonical_file(config_file);
    const std::string line = request_line(request) + "\n";
    for (size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default end
        // the process. send may take part of the line: after 200 of 300 bytes the next call starts
        // at byte 200.
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(where + ": " + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }
}

// The next line from `fd` into `got` (kept past it), within `wait`;
// nothing when none came in time.
std::optional<std::string> read_line(int fd, std::string& got, std::chrono::milliseconds wait,
                                     const std::string& where) {
    // One deadline for the whole line, so neither signals nor a line arriving in pieces extend the
    // wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        // Part of a line may already be in got; it stays there and the next call completes it.
        if (ready == 0) return std::nullopt;
        char buf[4096];
        // A failed poll is mapped to -1 without touching errno, so the two checks below handle
        // poll and recv errors alike.
        const ssize_t n = ready > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(where + ": " + std::strerror(errno));
        if (n == 0) throw std::runtime_error(where + ": closed by the runner (it stopped)");
        got.append(buf, static_cast<size_t>(n));
        // Bounds the memory a sender that never ends its line can take up.
        if (got.size() > 4 * kMaxControlLine) throw std::runtime_error(where + ": answer too long");
    }
    // With "a\nb\nc" in got this returns "a" and keeps "b\nc". The next call returns "b" without
    // polling, and the one after it waits for the rest of "c".
    const size_t end = got.find('\n');
    std::string line = got.substr(0, end);
    got.erase(0, end + 1);
    return line;
}
}  // namespace

std::string ask_runner_line(const std::string& socket, ControlRequest request,
                            const std::string& config_file, std::chrono::milliseconds wait) {
    const std::string where = "control socket " + socket;
    const Fd fd(connect_to(socket));
    if (fd.get() < 0) throw std::runtime_error(unreachable(socket, errno));
    send_request(fd.get(), request, config_file, where);
    // Local to this call: whatever follows the first line is dropped with the connection.
    std::string got;
    const auto line = read_line(fd.get(), got, wait, where);
    if (!line) throw std::runtime_error(where + ": no answer in time");
    return *line;
}

ControlAnswer ask_runner(const std::string& socket, ControlRequest request,
                         const std::string& config_file, const GwConfig& config) {
    const std::string where = "control socket " + socket;
    // The margin lets the runner's own deadline expire first: one of 3 s makes this side wait 8 s.
    const auto wait = request_deadline(config, request.device) + std::chrono::seconds(5);
    const std::string line = ask_runner_line(socket, request, config_file, wait);
    ControlAnswer answer;
    std::string why;
    // Only an answer that cannot be parsed throws here; a parsed one goes back as it is, its error
    // member left to the caller.
    if (!parse_answer(line, answer, why)) throw std::runtime_error(where + ": " + why);
    return answer;
}

// Nothing is returned when no path is configured and also when the connection fails for whatever
// reason, a refused permission included. Success shows only that the connection was taken.
std::optional<std::string> answering_socket(const std::string& config_file,
                                            const GwConfig& config) {
    const ControlSocketPlace place =
        control_socket_place(config.control_socket, config_file, runtime_places());
    if (place.path.empty()) return std::nullopt;
    const Fd probe(connect_to(place.path));
    if (probe.get() < 0) return std::nullopt;
    return place.path;
}

Subscription::Subscription(const std::string& socket, const std::string& config_file)
    : fd_(connect_to(socket)), where_("control socket " + socket) {
    if (fd_ < 0) throw std::runtime_error(unreachable(socket, errno));
    ucred cred{};
    socklen_t size = sizeof cred;
    // On failure pid_ stays 0, and watch_command then leaves the pid out of its title.
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) pid_ = cred.pid;
    ControlRequest r;
    r.op = ControlRequest::Subscribe;
    send_request(fd_, r, config_file, where_);
}

Subscription::~Subscription() {
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> Subscription::next(std::chrono::milliseconds wait) {
    auto line = read_line(fd_, in_, wait, where_);
    // Refusals are recognised by the exact start of the line, so this relies on "ok" coming first
    // and without blanks. The error text comes from the parsed answer, or from the parser when it
    // could not read the line.
    if (line && line->rfind("{\"ok\":false", 0) == 0) {
        ControlAnswer a;
        std::string why;
        parse_answer(*line, a, why);
        throw std::runtime_error(where_ + ": " + (why.empty() ? a.error : why));
    }
    return line;
}

}  // namespace kovrin::gw
