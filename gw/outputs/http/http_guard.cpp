/*
 * Decides whether a request is turned away and builds the JSON answer that says why.
 * refused_request() looks at the method first and then at either the bearer token or, when no
 * token is set, the Host name. The functions keep no state between calls, so calls on several
 * threads do not disturb each other.
 */
#include "gw/outputs/http/http_guard.h"

#include <cctype>

#include "gw/core/events/json_line.h"
#include "gw/outputs/http/http_settings.h"

namespace kovrin::gw {

namespace {
// Same length and bytes, in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects the differing bits of the whole string and looks at them only after the loop;
    // leaving at the first mismatch would make the time tell its position.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// "Bearer TOKEN", the scheme in any case (RFC 9110, 11.1).
bool bearer_token_is(const std::string& authorization, const std::string& token) {
    static constexpr char kScheme[] = "bearer ";
    // sizeof counts the terminating null, so n is 7 and "Bearer abc" leaves "abc" to compare.
    const size_t n = sizeof kScheme - 1;
    if (authorization.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
    return same_secret(authorization.substr(n), token);
}

bool loopback_host(const std::string& host_header) {
    std::string host = host_header;
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        // "[::1]:8080" gives "::1"; without a closing bracket the text stays whole.
        host = end == std::string::npos ? host : host.substr(1, end - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return is_loopback(host);
}
}  // namespace

HttpReply error_reply(int status, const std::string& why) {
    HttpReply r;
    r.body = JsonLine().str("error", why).text() + "\n";
    r.type = "application/json";
    r.status = status;
    return r;
}

bool refused_request(const HttpRequest& req, const std::string& token, HttpReply& reply) {
    if (req.method != "GET" && req.method != "HEAD") {
        reply = error_reply(405, "read-only: GET only");
        reply.set("Allow", "GET, HEAD");
        return true;
    }
    // With a token set, the Host header is not looked at.
    if (!token.empty()) {
        if (!bearer_token_is(req.header("authorization"), token)) {
            reply = error_reply(401, "a bearer token is required");
            reply.set("WWW-Authenticate", "Bearer");
            return true;
        }
    } else if (!loopback_host(req.header("host"))) {
        reply = error_reply(403, "served to loopback names only");
        return true;
    }
    return false;
}

}  // namespace kovrin::gw
