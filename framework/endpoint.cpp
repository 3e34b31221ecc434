#include "framework/endpoint.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kovrin::framework {

namespace {
struct Scheme {
    const char* prefix;
    Endpoint::Kind kind;
};
constexpr Scheme kSchemes[] = {{"tcp://", Endpoint::Tcp}, {"rtu+tcp://", Endpoint::RtuTcp}};

const Scheme* scheme_of(const std::string& text) {
    for (const Scheme& s : kSchemes)
        if (text.rfind(s.prefix, 0) == 0) return &s;
    return nullptr;
}

std::string parse_host_port(const std::string& rest, Endpoint& out) {
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return "expected [address]:port";
        // For "[::1]:502" the bracket closes at 4, so the host is "::1" and the port text "502".
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return "expected host:port";
        out.host = rest.substr(0, colon);
        // The split is at the last colon, so an earlier one means a bare IPv6 address, whose end
        // could not be told from a port.
        if (out.host.find(':') != std::string::npos) return "an IPv6 address goes in brackets";
    }
    if (out.host.empty()) return "no host";
    const std::string port = rest.substr(colon + 1);
    // Five digits at most, so atoi cannot overflow before the range check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return "the TCP port is not a number";
    out.tcp_port = std::atoi(port.c_str());
    if (out.tcp_port < 1 || out.tcp_port > 65535) return "the TCP port is outside 1..65535";
    return {};
}
}  // namespace

std::string parse_endpoint(const std::string& text, Endpoint& out) {
    out = Endpoint{};
    out.text = text;
    if (text.empty()) return "empty port";
    if (const Scheme* s = scheme_of(text)) {
        out.kind = s->kind;
        const std::string why = parse_host_port(text.substr(std::string(s->prefix).size()), out);
        return why.empty() ? why : text + ": " + why;
    }
    if (text.find("://") != std::string::npos)
        return text + ": unknown scheme (serial device, tcp:// or rtu+tcp://)";
    out.kind = Endpoint::Serial;
    out.path = text;
    return {};
}

bool is_network_port(const std::string& port) { return scheme_of(port) != nullptr; }

std::string line_name(const Endpoint& where) {
    if (where.kind != Endpoint::Serial) return where.text;
    char buf[PATH_MAX];
    return realpath(where.path.c_str(), buf) ? std::string(buf) : where.path;
}

std::string line_name(const std::string& port) {
    Endpoint where;
    return parse_endpoint(port, where).empty() ? line_name(where) : port;
}

bool device_present(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

Device probe_device(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return Device::Missing;
    if (!S_ISCHR(st.st_mode)) return Device::NotCharacter;
    // Opened without becoming its controlling terminal and without waiting
    // for a carrier.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Device::Usable;
    const bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal ? Device::Usable : Device::NotTerminal;
}

}  // namespace kovrin::framework
