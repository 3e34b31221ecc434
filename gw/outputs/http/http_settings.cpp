/*
 * Checks the "http" section and turns it into HttpSettings, starting from the defaults and
 * replacing only what the section names. Faults are thrown as ConfigError, except that
 * public_url_fault returns its reason as text for the caller to put into a message. The token is
 * read while the section is parsed, because the last check needs both the host and the token: a
 * listener beyond loopback is refused without one.
 */
#include "gw/outputs/http/http_settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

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

// Five digits at most keep the callers' stoi from overflowing. "99999" still passes, so each
// caller must check the range itself.
bool all_digits(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// The longest public address taken.
constexpr size_t kMaxUrlLength = 255;

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// A host name or IPv4 address, or an IPv6 address in brackets.
bool url_host(const std::string& host) {
    // "[]" is too short for this branch and fails below, because '[' is no host character.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
    }
    return !host.empty() && host.front() != '-' && host.front() != '.' &&
           std::all_of(host.begin(), host.end(), host_char);
}
}  // namespace

// The reason is a phrase that follows the key and the URL in a message, such as "has no host name
// or address". Characters are checked first, over the whole URL; then the scheme, the user, the
// port and the host are taken in turn.
std::string public_url_fault(const std::string& url) {
    if (url.size() > kMaxUrlLength)
        return "is longer than " + std::to_string(kMaxUrlLength) + " characters";
    // Taken as unsigned so that bytes from 0x80 up compare as large values and count as non-ASCII.
    for (unsigned char c : url)
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\')
            return "holds a character a URL does not (space, quote, control or non-ASCII)";
    size_t start = 0;
    for (const char* scheme : {"http://", "https://"})
        if (url.rfind(scheme, 0) == 0) start = std::char_traits<char>::length(scheme);
    if (start == 0) return "must start with http:// or https://";
    // Without a path, query or fragment the search gives npos, and min turns that into the end of
    // the URL.
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string host = url.substr(start, end - start);
    if (host.find('@') != std::string::npos)
        return "must not hold a user or password (they would be published)";
    const size_t colon = host.rfind(':');
    // A colon with a ']' after it belongs to an IPv6 address. "[::1]" therefore has no port, while
    // "[::1]:80" splits at its last colon into "[::1]" and "80".
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        if (!all_digits(digits) || std::stoi(digits) < 1 || std::stoi(digits) > 65535)
            return "has a port that is not 1..65535";
        host = host.substr(0, colon);
    }
    if (!url_host(host)) return "has no host name or address";
    return {};
}

// Sets `host` and `port` as it goes, so after a throw they may already hold new values. The host
// is stored without brackets, the form inet_pton and is_loopback read.
void parse_listen(const std::string& listen, std::string& host, int& port) {
    const std::string bad = "http.listen " + escaped(listen) + " must be HOST:PORT";
    // The last colon divides host from port, which lets the host hold colons of its own:
    // "[::1]:8080" gives "::1" and 8080. An empty host, as in ":8080", is refused.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) throw ConfigError(bad);
    host = listen.substr(0, colon);
    const std::string digits = listen.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Port 0 is allowed here, unlike in a public URL, and asks for any free port.
    if (!all_digits(digits) || std::stoi(digits) > 65535)
        throw ConfigError(bad + " (port 0..65535)");
    port = std::stoi(digits);
    in_addr v4{};
    in6_addr v6{};
    // No name is looked up: apart from "localhost", the host must already be a numeric IPv4 or
    // IPv6 address.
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
    // Any permission bit for group or others refuses the file: mode 0640 leaves 040 after the
    // mask, 0600 leaves 0.
    if (in.mode() & (S_IRWXG | S_IRWXO))
        throw ConfigError(what + " is open to group or others (chmod 600 it)");
    std::string token = in.read(kMaxTokenFile);
    // An editor's final newline is dropped. A trailing tab is not, and fails the check below, as
    // does a second line.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.size() < 16 || token.find_first_of(" \t\r\n") != std::string::npos)
        throw ConfigError(what + " must hold one token of at least 16 characters");
    return token;
}

// Throws at the first fault. Unknown keys are refused before any value is read, so a misspelt key
// is reported instead of silently leaving a default in place.
HttpSettings parse_http_settings(const Json::Value& section) {
    if (!section.isObject()) throw ConfigError("\"http\" must be an object {\"listen\": ...}");
    HttpSettings s;
    static const std::vector<ConfigKey> kKeys = {
        {"listen", "HOST:PORT"},
        {"token_file", "the bearer token's file"},
        {"token_credential", "the bearer token's systemd credential"},
        {"event_streams", "the event streams served at once"},
        {"public_url", "the page's address as others reach it"}};
    refuse_unknown_keys(section, kKeys, "\"http\"");
    if (section.isMember("listen")) {
        if (!section["listen"].isString()) throw ConfigError("http.listen must be a string");
        parse_listen(section["listen"].asString(), s.host, s.port);
    }
    if (section.isMember("event_streams")) {
        const Json::Value& n = section["event_streams"];
        // isInt comes first because asInt throws an error of its own for values it cannot convert.
        if (!n.isInt() || n.asInt() < 1 || n.asInt() > kMostEventStreams)
            throw ConfigError("http.event_streams must be an integer in 1.." +
                              std::to_string(kMostEventStreams));
        s.limits.event_streams = static_cast<size_t>(n.asInt());
    }
    if (section.isMember("public_url")) {
        const Json::Value& url = section["public_url"];
        if (!url.isString()) throw ConfigError("http.public_url must be a string");
        if (const std::string why = public_url_fault(url.asString()); !why.empty())
            throw ConfigError("http.public_url " + escaped(url.asString()) + " " + why);
        s.public_url = url.asString();
    }
    if (section.isMember("token_file")) {
        if (!section["token_file"].isString() || section["token_file"].asString().empty())
            throw ConfigError("http.token_file must name a file");
        s.token_file = section["token_file"].asString();
        s.token = read_token_file(s.token_file);
    }
    if (section.isMember("token_credential")) {
        const Json::Value& name = section["token_credential"];
        // Giving both keys is an error, not a matter of precedence. The token file has been read
        // by then, so a fault in it is reported first.
        if (section.isMember("token_file"))
            throw ConfigError("http.token_file and http.token_credential: use one of them");
        if (!name.isString() || name.asString().empty())
            throw ConfigError("http.token_credential must name a credential");
        s.token_file = credential_path("http.token_credential", name.asString());
        s.token = read_token_file(
            s.token_file, "http.token_credential " + name.asString() + " (" + s.token_file + ")");
    }
    // Must follow both the listen and the token keys. The default host is loopback, so an empty
    // section passes without a token.
    if (!is_loopback(s.host) && s.token.empty())
        throw ConfigError("http.listen " + s.host +
                          " is beyond loopback: it needs http.token_file or "
                          "http.token_credential");
    return s;
}

}  // namespace kovrin::gw
