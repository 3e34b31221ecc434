#include "sim/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovrin::sim {
namespace {
bool split(const std::string& address, std::string& host, std::string& port) {
    // The last colon divides, so "[::1]:502" gives host "::1" and port "502".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Digits and length are tested before stoi, which throws on text without a number or on one
    // too large for an int.
    return !host.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
           port.size() <= 5 && std::stoi(port) <= 65535;
}

bool is_loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
        // An IPv4 address mapped into IPv6 keeps its first octet in byte 12, so it follows the
        // same rule as plain IPv4.
        return IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
    }
    return false;
}

std::string text_of(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // Brackets keep the port's colon apart from those of the address, in the form split reads.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}
}  // namespace

int listen_on(const std::string& address, bool remote, std::string& bound, std::string& why) {
    std::string host, port;
    if (!split(address, host, port)) {
        why = "\"" + address + "\" is not HOST:PORT";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        why = address + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    why = address + ": no address to listen on";
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        // The rule looks at the resolved address, so a host name counts as whatever it resolves
        // to.
        if (!remote && !is_loopback(a->ai_addr)) {
            why = address + " is not a loopback address (--allow-remote serves other hosts)";
            continue;
        }
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        // Lets a restarted run bind the port while old connections linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
            why = address + ": " + std::strerror(errno);
            ::close(fd);
            // Back to -1, so the loop goes on to the next candidate.
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    bound = text_of(at);
    return fd;
}

int accept_one(int listener) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        const int one = 1;
        // Without Nagle's algorithm small writes leave at once instead of waiting for an
        // acknowledgement.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

}  // namespace kovrin::sim
