/*
 * Answers Modbus requests from a thread of its own, so that a test can delay, replace or drop a
 * reply while a master waits on the port. The constructor opens the port and starts serve(), which
 * has serve_one() read each request, build the right answer and send it or treat it as ordered.
 * One-shot orders pass from the test's thread through atomics or a mutex. The byte the destructor
 * puts in the `wake_` pipe is never read, so it ends every poll() on that pipe.
 */
#include "scripted_slave.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "framework/adu.h"

using namespace kovrin::framework;

namespace {
// Reads exactly `n` bytes, or gives up when the peer or the test goes.
bool read_exact(int fd, int wake, uint8_t* into, size_t n) {
    // Polling first lets the destructor end a wait that a bare read() would not leave, and the
    // loop is needed because read() may return part of a frame. With `n` 0, as after an RTU read
    // request, the result is true at once.
    size_t got = 0;
    while (got < n) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) return false;
        if (p[1].revents) return false;
        const ssize_t r = ::read(fd, into + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}
}  // namespace

ScriptedSlave::ScriptedSlave(Kind kind) : kind_(kind) {
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
    if (kind == Pty) {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        port_ = ptsname(fd_);
        // The far end raw, so that nothing is echoed or translated.
        const int far = ::open(port_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(far, &t);
        cfmakeraw(&t);
        tcsetattr(far, TCSANOW, &t);
        ::close(far);
    } else {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port number stays 0, so the system picks a free one, and getsockname() fetches it
        // for port_.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listener");
        port_ = std::string(kind == Tcp ? "tcp://" : "rtu+tcp://") +
                "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    thread_ = std::thread([this] { serve(); });
}

ScriptedSlave::~ScriptedSlave() {
    if (::write(wake_[1], "x", 1) != 1) std::abort();
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ScriptedSlave::spoil_next(Spoil spoil) {
    std::lock_guard<std::mutex> lock(mutex_);
    spoil_ = std::move(spoil);
}

void ScriptedSlave::serve() {
    if (kind_ == Pty) {
        // The master side reads an error while no one holds the far end.
        for (;;) {
            while (serve_one(fd_)) {
            }
            // Both the pause between tries and the check for the end: 0 means that 10 ms passed
            // without a wake-up.
            pollfd p{wake_[0], POLLIN, 0};
            if (poll(&p, 1, 10) != 0) return join_late();
        }
    }
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents) return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        while (serve_one(c)) {
        }
        // Late threads still hold the number `c`; if it were closed first, the next connection
        // could get the same number and their reply.
        join_late();
        ::close(c);
    }
}

// One request and its answer; false when the connection (or the test) ends.
bool ScriptedSlave::serve_one(int fd) {
    const bool mbap = kind_ == Tcp;
    // MBAP: the header says how much follows; RTU: the function does.
    std::vector<uint8_t> req(mbap ? 7 : 8);
    if (!read_exact(fd, wake_[0], req.data(), req.size())) return false;
    // The MBAP length includes the unit byte, which is already read, hence the -1. For RTU
    // function 16, req[6] is the byte count and one data byte is already read: two registers make
    // 4 data bytes, so 5 more bytes follow, 3 of data and 2 of CRC.
    const size_t more =
        mbap ? static_cast<size_t>(req[4] << 8 | req[5]) - 1 : (req[1] == 16 ? req[6] + 1u : 0u);
    const size_t at = req.size();
    req.resize(at + more);
    if (!read_exact(fd, wake_[0], req.data() + at, more)) return false;
    ++requests_;
    if (hang_up_.exchange(false)) return false;
    std::vector<uint8_t> pdu(req.begin() + (mbap ? 7 : 1), req.end() - (mbap ? 0 : 2));
    const uint8_t unit = req[mbap ? 6 : 0];
    std::vector<uint8_t> body = answer(pdu);
    const std::vector<uint8_t> right =
        mbap ? adu::mbap_frame(static_cast<uint16_t>(req[0] << 8 | req[1]), unit, body)
             : adu::rtu_frame(unit, body);
    Spoil spoil;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        spoil = std::move(spoil_);
        // A moved-from std::function is in an unspecified state; without the reset the next
        // request might be spoiled too.
        spoil_ = nullptr;
    }
    const int first = pdu[1] << 8 | pdu[2];
    const int count = pdu[0] == 3 ? (pdu[3] << 8 | pdu[4]) : -1;
    // An RTU reply does not carry its register address, so a parked frame of the same length can
    // pass for the answer to this read. The count of -1 keeps a write from matching a parked read.
    if (!parked_.frame.empty() && count == parked_.count && first != parked_.first &&
        std::chrono::steady_clock::now() >= parked_.due) {
        if (!send(fd, parked_.frame)) return false;
        parked_.frame.clear();
        ++late_sent_;
    }
    // late_next() stores parking_ before late_ms_, so a delay seen here comes with its own
    // parking_.
    if (const int late = late_ms_.exchange(0); late && parking_) {
        parked_ = {std::chrono::steady_clock::now() + std::chrono::milliseconds(late), first, count,
                   right};
        return true;
    } else if (late) {
        late_.emplace_back([this, fd, late, right] {
            // A sleep that the destructor can cut short, in which case the reply is dropped.
            pollfd p{wake_[0], POLLIN, 0};
            if (poll(&p, 1, late) != 0) return;
            if (send(fd, right)) ++late_sent_;
        });
        return true;
    }
    std::vector<Chunk> chunks = spoil ? spoil(right) : std::vector<Chunk>{{0, right}};
    // Only the first chunk gets the turnaround, since later delays run from the chunk before: with
    // 20 ms and chunks of 0 and 50, they leave about 20 and 70 ms after the request. An empty list
    // sends nothing and keeps the connection.
    if (!chunks.empty()) chunks.front().delay_ms += turnaround_ms_;
    for (const Chunk& c : chunks) {
        if (c.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        if (!c.bytes.empty() && !send(fd, c.bytes)) return false;
    }
    return true;
}

bool ScriptedSlave::send(int fd, const std::vector<uint8_t>& bytes) {
    // Keeps the frames of late threads and the serving thread from mixing. MSG_NOSIGNAL makes a
    // closed peer an error instead of a SIGPIPE that would end the test.
    std::lock_guard<std::mutex> lock(write_mutex_);
    const ssize_t n = kind_ == Pty ? ::write(fd, bytes.data(), bytes.size())
                                   : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size());
}

void ScriptedSlave::join_late() {
    for (std::thread& t : late_) t.join();
    late_.clear();
}

// Reads return every register's own value; writes are echoed.
std::vector<uint8_t> ScriptedSlave::answer(const std::vector<uint8_t>& pdu) const {
    const int first = pdu[1] << 8 | pdu[2];
    const int count = pdu[3] << 8 | pdu[4];
    if (pdu[0] != 3) return {pdu.begin(), pdu.begin() + 5};
    std::vector<uint8_t> body{3, static_cast<uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        // Register 2 holds 2 * 7 + 301 = 315, sent high byte first as 1 and 59.
        const uint16_t v = value_of(first + i);
        body.push_back(static_cast<uint8_t>(v >> 8));
        body.push_back(static_cast<uint8_t>(v & 0xff));
    }
    return body;
}
