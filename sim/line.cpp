#include "sim/line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovrin::sim {
namespace {
speed_t speed_of(int baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

bool make_raw(int fd, const LineSettings& s) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // One stop bit whatever the parity, which is what wire_us counts on.
    t.c_cflag &= ~(PARENB | PARODD | CSTOPB);
    if (s.parity != 'N') t.c_cflag |= PARENB;
    if (s.parity == 'O') t.c_cflag |= PARODD;
    // With both at 0 a read returns at once, with 0 bytes when nothing waits; receive relies on
    // this for a tty.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t sp = speed_of(s.baud);
    // A rate missing from the table leaves the terminal's speed as it was.
    if (sp != B0) {
        cfsetispeed(&t, sp);
        cfsetospeed(&t, sp);
    }
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The caller keeps the deadline from one call to the next, so time spent writing does not add up.
// It is absolute, so a sleep cut short by a signal resumes towards the same instant; tv_nsec must
// stay below one second, hence the carry.
void sleep_until(timespec& at, long add_us) {
    at.tv_nsec += add_us * 1000;
    while (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        ++at.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}
}  // namespace

std::unique_ptr<Line> Line::open(const LineSettings& s, std::string& why) {
    int fd = -1;
    std::string path = s.port;
    if (path.empty()) {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            // The reason is made before close, which may change errno.
            why = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        path = ptsname(fd);
        // The far end starts raw, so nothing it is sent is echoed back.
        const int far = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (far < 0 || !make_raw(far, s)) {
            why = path + ": " + std::strerror(errno);
            if (far >= 0) ::close(far);
            ::close(fd);
            return nullptr;
        }
        ::close(far);
    } else {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || !make_raw(fd, s)) {
            why = path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
    }
    return std::unique_ptr<Line>(new Line(fd, path, s, true));
}

std::unique_ptr<Line> Line::over_socket(int fd, const LineSettings& s) {
    return std::unique_ptr<Line>(new Line(fd, "socket", s, false));
}

Line::Line(int fd, std::string path, const LineSettings& s, bool tty)
    : fd_(fd), tty_(tty), path_(std::move(path)), settings_(s) {}

Line::~Line() { ::close(fd_); }

void Line::discard_input() {
    if (tty_) {
        tcflush(fd_, TCIFLUSH);
        return;
    }
    uint8_t buf[256];
    // MSG_DONTWAIT ends the loop once nothing is waiting, even on a blocking socket.
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

namespace {
constexpr int kByteTimeoutMs = 100;  // a request quiet this long is torn

// The size of the request begun in `f` or, while its first bytes do not yet
// tell it, the bytes needed to tell it.
size_t wanted(const Frame& f) {
    if (f.size() < 2) return 2;
    // Sizes include the CRC. A function 16 request with 4 data bytes needs 7 bytes to show f[6],
    // then 9 + 4 = 13 in all.
    switch (f[1]) {
        case 15:
        case 16:
            return f.size() < 7 ? 7 : 9u + f[6];
        case 0x16:
            return 10;
        case 0x17:
            return f.size() < 11 ? 11 : 13u + f[10];
        default:
            return f[1] >= 1 && f[1] <= 6 ? 8 : 4;
    }
}
}  // namespace

// A request ends where its function code says. Every slave of the line sees
// it; the bus picks the one addressed.
Line::Status Line::receive(Frame& frame) {
    frame.clear();
    while (frame.size() < wanted(frame)) {
        if (!frame.empty()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kByteTimeoutMs) <= 0 || !(p.revents & POLLIN)) {
                discard_input();  // a torn request
                return Nothing;
            }
        }
        uint8_t buf[300];
        const ssize_t n = ::read(fd_, buf, wanted(frame) - frame.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (frame.empty()) return Nothing;
            continue;
        }
        if (n < 0 && (errno == EIO || errno == EBADF || errno == ECONNRESET)) return Broken;
        if (n <= 0) return tty_ ? Nothing : Broken;
        frame.insert(frame.end(), buf, buf + n);
    }
    if (!crc_ok(frame)) {
        discard_input();  // the rest of a damaged request
        return Nothing;
    }
    if (settings_.strict && tty_ && !master_agrees()) return Nothing;
    return Got;
}

bool Line::master_agrees() const {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return true;
    const speed_t sp = speed_of(settings_.baud);
    if (sp != B0 && cfgetispeed(&t) != sp) return false;
    return ((t.c_cflag & PARODD) != 0) == (settings_.parity == 'O');
}

long Line::wire_us(size_t bytes) const {
    // Start, 8 data bits and stop make 10, and parity adds one. At 9600 baud without parity a
    // character takes 1041 microseconds, rounded down.
    const long bits = settings_.parity == 'N' ? 10 : 11;
    return static_cast<long>(bytes) * bits * 1000000L / settings_.baud;
}

// Seven characters halved avoid a fraction: at 9600 baud 7291 / 2 gives 3645. Above 19200 Modbus
// uses a fixed 1.75 ms.
long Line::silence_us() const { return settings_.baud > 19200 ? 1750 : wire_us(7) / 2; }

void Line::send(const Frame& frame, bool paced) {
    if (!paced) {
        (void)::write(fd_, frame.data(), frame.size());
        return;
    }
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    for (uint8_t b : frame) {
        if (::write(fd_, &b, 1) != 1) return;
        sleep_until(at, wire_us(1));
    }
}

}  // namespace kovrin::sim
