#include "gw/outputs/http/http_settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include "gw/core/config/config.h"
#include "gw/core/config/config_keys.h"
#include "gw/core/config/credentials.h"
#include "gw/core/config/input_file.h"
#include "gw/core/config/name_rules.h"

namespace kovrin::gw {

namespace {
// A token is read no further: a file that large holds no token.
constexpr size_t kMaxTokenFile = 65536;
constexpr int kMostEventStreams = 64;

bool all_digits(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

void parse_listen(const std::string& listen, std::string& host, int& port) {
    const std::string bad = "http.listen " + escaped(listen) + " must be HOST:PORT";
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) throw ConfigError(bad);
    host = listen.substr(0, colon);
    const std::string digits = listen.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!all_digits(digits) || std::stoi(digits) > 65535)
        throw ConfigError(bad + " (port 0..65535)");
    port = std::stoi(digits);
    in_addr v4{};
    in6_addr v6{};
    if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        throw ConfigError(bad + " with a numeric address or localhost");
}

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string read_token_file(const std::string& path, std::string what) {
    if (what.empty()) what = "http.token_file " + path;
    InputFile in(path);
    if (in.missing()) throw ConfigError(what + " not found");
    if (!in.ok()) throw ConfigError(what + " cannot be read: " + in.why());
    if (in.mode() & (S_IRWXG | S_IRWXO))
        throw ConfigError(what + " is open to group or others (chmod 600 it)");
    std::string token = in.read(kMaxTokenFile);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.size() < 16 || token.find_first_of(" \t\r\n") != std::string::npos)
        throw ConfigError(what + " must hold one token of at least 16 characters");
    return token;
}

HttpSettings parse_http_settings(const Json::Value& section) {
    if (!section.isObject()) throw ConfigError("\"http\" must be an object {\"listen\": ...}");
    HttpSettings s;
    static const std::vector<ConfigKey> kKeys = {
        {"listen", "HOST:PORT"},
        {"token_file", "the bearer token's file"},
        {"token_credential", "the bearer token's systemd credential"},
        {"event_streams", "the event streams served at once"}};
    refuse_unknown_keys(section, kKeys, "\"http\"");
    if (section.isMember("listen")) {
        if (!section["listen"].isString()) throw ConfigError("http.listen must be a string");
        parse_listen(section["listen"].asString(), s.host, s.port);
    }
    if (section.isMember("event_streams")) {
        const Json::Value& n = section["event_streams"];
        if (!n.isInt() || n.asInt() < 1 || n.asInt() > kMostEventStreams)
            throw ConfigError("http.event_streams must be an integer in 1.." +
                              std::to_string(kMostEventStreams));
        s.limits.event_streams = static_cast<size_t>(n.asInt());
    }
    if (section.isMember("token_file")) {
        if (!section["token_file"].isString() || section["token_file"].asString().empty())
            throw ConfigError("http.token_file must name a file");
        s.token_file = section["token_file"].asString();
        s.token = read_token_file(s.token_file);
    }
    if (section.isMember("token_credential")) {
        const Json::Value& name = section["token_credential"];
        if (section.isMember("token_file"))
            throw ConfigError("http.token_file and http.token_credential: use one of them");
        if (!name.isString() || name.asString().empty())
            throw ConfigError("http.token_credential must name a credential");
        s.token_file = credential_path("http.token_credential", name.asString());
        s.token = read_token_file(
            s.token_file, "http.token_credential " + name.asString() + " (" + s.token_file + ")");
    }
    if (!is_loopback(s.host) && s.token.empty())
        throw ConfigError("http.listen " + s.host +
                          " is beyond loopback: it needs http.token_file or "
                          "http.token_credential");
    return s;
}

}  // namespace kovrin::gw
