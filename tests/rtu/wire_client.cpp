/*
 * Opens a pseudo-terminal or TCP link, writes a request and gathers whatever bytes return, without
 * checking or parsing them. The constructor either leaves an open descriptor for exchange to use
 * or throws. For TCP, mbap_request first reframes a serial frame.
 */
#include "wire_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

using namespace kovrin;

WireClient::WireClient(const std::string& kind, const std::string& where) {
    if (kind == "pty") {
        fd_ = ::open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0) throw std::runtime_error("cannot open " + where);
        // Raw mode stops the terminal layer from echoing, translating or line-buffering binary
        // bytes.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        return;
    }
    // The last colon splits off the port, since an IPv6 host has colons itself: "[::1]:502" gives
    // "::1" and "502".
    const size_t colon = where.rfind(':');
    std::string host = where.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), where.substr(colon + 1).c_str(), &hints, &found) != 0)
        throw std::runtime_error("cannot resolve " + where);
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!ok) throw std::runtime_error("cannot connect to " + where);
}

WireClient::~WireClient() {
    if (fd_ >= 0) ::close(fd_);
}

sim::Frame WireClient::exchange(const sim::Frame& request, int first_ms, int quiet_ms) {
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("write failed");
    sim::Frame got;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The longer wait applies only until the first byte; a timeout, error or end of stream
        // returns what has arrived.
        if (poll(&p, 1, got.empty() ? first_ms : quiet_ms) <= 0) return got;
        uint8_t buf[512];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return got;
        got.insert(got.end(), buf, buf + n);
    }
}

sim::Frame mbap_request(uint16_t transaction, const sim::Frame& rtu) {
    // Drops the two CRC bytes, so `rtu` needs at least two: 8 bytes give length 6 and a 12-byte
    // result.
    const size_t length = rtu.size() - 2;
    sim::Frame f;
    for (const unsigned word : {unsigned{transaction}, 0u, unsigned(length)}) {
        f.push_back(static_cast<uint8_t>(word >> 8));
        f.push_back(static_cast<uint8_t>(word & 0xff));
    }
    f.insert(f.end(), rtu.begin(), rtu.begin() + static_cast<long>(length));
    return f;
}
