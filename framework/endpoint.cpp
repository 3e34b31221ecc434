#include "framework/endpoint.h"

#include <cstdlib>

namespace kovrin::framework {

namespace {
struct Scheme {
    const char* prefix;
    Endpoint::Kind kind;
};
constexpr Scheme kSchemes[] = {{"tcp://", Endpoint::Tcp}, {"rtu+tcp://", Endpoint::RtuTcp}};

std::string parse_host_port(const std::string& rest, Endpoint& out) {
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return "expected [address]:port";
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return "expected host:port";
        out.host = rest.substr(0, colon);
        if (out.host.find(':') != std::string::npos) return "an IPv6 address goes in brackets";
    }
    if (out.host.empty()) return "no host";
    const std::string port = rest.substr(colon + 1);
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
    for (const Scheme& s : kSchemes) {
        const std::string prefix = s.prefix;
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        out.kind = s.kind;
        const std::string why = parse_host_port(text.substr(prefix.size()), out);
        return why.empty() ? why : text + ": " + why;
    }
    if (text.find("://") != std::string::npos)
        return text + ": unknown scheme (serial device, tcp:// or rtu+tcp://)";
    out.kind = Endpoint::Serial;
    out.path = text;
    return {};
}

}  // namespace kovrin::framework
