/*
 * Turns the bytes a client sent into an HttpRequest. The first line that is not empty gives
 * method, path and query, each later one a header field, and an empty line ends the head; the
 * fields then decide how many body bytes follow. Nothing is kept between calls, so after Partial
 * the caller passes the same bytes again with more behind them. The lookups at the end rely on
 * field names having been stored in lower case.
 */
#include "gw/outputs/http/http_request.h"

#include <algorithm>

namespace kovrin::gw {

namespace {
constexpr auto npos = std::string_view::npos;

// RFC 9110's token: a method, a field name.
bool is_token(std::string_view s) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kMarks.find(c) != npos;
    });
}

// Visible characters, spaces, tabs and obs-text; no CR, LF, NUL or other
// control character.
bool is_field_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative
        // and fall below 0x20, so obs-text would be refused.
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

std::string_view trimmed(std::string_view s) {
    const size_t a = s.find_first_not_of(" \t");
    // Text of nothing but blanks must leave here, since npos as a start would make substr throw.
    if (a == npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// ASCII letters only and independent of the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The line from `at` without its LF (and a CR before it); false until its
// LF has come.
bool next_line(std::string_view b, size_t at, std::string_view& line, size_t& next) {
    const size_t lf = b.find('\n', at);
    if (lf == npos) return false;
    // The test lf > at keeps the look back inside this line: for an empty line, b[lf - 1] would
    // belong to the line before or lie outside the buffer.
    const size_t end = lf > at && b[lf - 1] == '\r' ? lf - 1 : lf;
    line = b.substr(at, end - at);
    next = lf + 1;
    return true;
}

// Splits on the raw '?', '&' and '=' first and decodes the pieces after, so an escaped %26 stays
// part of a value. "/a?x=1&&y" gives path "/a" and the params x="1" and y="": empty parts are
// dropped, and a part without '=' gets an empty value.
void split_target(std::string_view target, HttpRequest& r) {
    const size_t q = target.find('?');
    r.path = percent_decoded(target.substr(0, q), false);
    if (q == npos) return;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        r.params.emplace_back(
            percent_decoded(part.substr(0, eq), true),
            eq == npos ? std::string() : percent_decoded(part.substr(eq + 1), true));
    }
}

// METHOD SP origin-form SP HTTP/1.x, single spaces.
bool parse_request_line(std::string_view line, HttpRequest& r) {
    const size_t a = line.find(' ');
    const size_t b = a == npos ? npos : line.find(' ', a + 1);
    // Exactly two spaces are accepted; a third one anywhere refuses the line.
    if (b == npos || line.find(' ', b + 1) != npos) return false;
    const std::string_view method = line.substr(0, a);
    const std::string_view target = line.substr(a + 1, b - a - 1);
    const std::string_view version = line.substr(b + 1);
    if (!is_token(method) || target.empty() || target.front() != '/') return false;
    // Checks the target as sent. Escapes are decoded later, so the stored path and params can
    // still hold spaces or control characters.
    if (std::any_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u >= 0x7f;
        }))
        return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    r.method = std::string(method);
    // Only the two versions above get this far, so the last character gives 0 or 1.
    r.minor = version.back() - '0';
    split_target(target, r);
    return true;
}

// NAME ":" OWS VALUE OWS. A line that starts with white space (a folded
// one) or has it before the colon has no token for a name.
bool parse_field(std::string_view line, HttpRequest& r) {
    const size_t colon = line.find(':');
    if (colon == npos || !is_token(line.substr(0, colon))) return false;
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (!is_field_value(value)) return false;
    // Lower case here is what lets body_length, header and keep_alive compare names exactly.
    // Repeated fields are kept as separate entries, in order.
    r.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    return true;
}

// The body's length as the fields frame it; Bad where they frame it in a
// way two readers could take differently.
Parsed body_length(const HttpRequest& r, const HttpLimits& limits, size_t& body) {
    size_t lengths = 0, hosts = 0;
    body = 0;
    for (const auto& [name, value] : r.headers) {
        if (name == "transfer-encoding") return Parsed::Bad;
        hosts += name == "host";
        if (name != "content-length") continue;
        // Nine digits at most means 999999999 at most, so stoul can neither overflow nor meet a
        // sign or blank. A second Content-Length is refused even when it repeats the same number.
        if (++lengths > 1 || value.empty() || value.size() > 9 ||
            value.find_first_not_of("0123456789") != std::string::npos)
            return Parsed::Bad;
        body = std::stoul(value);
    }
    // HTTP/1.1 requires a Host field, HTTP/1.0 may leave it out, and two are refused for both.
    if (hosts > 1 || (r.minor == 1 && hosts == 0)) return Parsed::Bad;
    return body > limits.max_body_bytes ? Parsed::BodyTooLarge : Parsed::Complete;
}
}  // namespace

std::string percent_decoded(std::string_view t, bool plus) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        // An escape needs two more characters within the text: "%4" at the end, or "%zz", is
        // copied as it stands.
        if (t[i] == '%' && i + 2 < t.size() && hex_digit(t[i + 1]) >= 0 &&
            hex_digit(t[i + 2]) >= 0) {
            // "%41" becomes 4 * 16 + 1 = 65, 'A'. The result is not scanned again, so "%2541"
            // yields "%41" and not "A".
            out += static_cast<char>(hex_digit(t[i + 1]) * 16 + hex_digit(t[i + 2]));
            i += 2;
        } else {
            out += plus && t[i] == '+' ? ' ' : t[i];
        }
    }
    return out;
}

// Starts afresh on each call: `r` is cleared first and may be partly filled when the result is not
// Complete. `length` is set once the head is accepted, so it counts for the caller only with
// Complete.
Parsed parse_request(std::string_view b, const HttpLimits& limits, HttpRequest& r, size_t& length) {
    r = HttpRequest{};
    size_t at = 0, next = 0;
    bool started = false;
    std::string_view line;
    for (;;) {
        // Without a line end the head may still be growing; once the buffer exceeds the head
        // limit, waiting for more is pointless.
        if (!next_line(b, at, line, next))
            return b.size() > limits.max_head_bytes ? Parsed::HeadTooLarge : Parsed::Partial;
        // `next` counts from the start of the buffer, so line ends and skipped empty lines use up
        // the limit too. This also catches a long head that arrived complete in one read.
        if (next > limits.max_head_bytes) return Parsed::HeadTooLarge;
        at = next;
        if (line.empty() && started) break;
        // Empty lines before the request line are skipped (RFC 9112, 2.2).
        if (line.empty()) continue;
        if (!(started ? parse_field(line, r) : parse_request_line(line, r))) return Parsed::Bad;
        started = true;
    }
    size_t body = 0;
    const Parsed framing = body_length(r, limits, body);
    if (framing != Parsed::Complete) return framing;
    // `at` is now the first byte after the empty line. A head of 60 bytes with Content-Length 5
    // gives a length of 65, and a pipelined request would start at offset 65.
    length = at + body;
    if (b.size() < length) return Parsed::Partial;
    r.body = std::string(b.substr(at, body));
    return Parsed::Complete;
}

// Returns the first match when a field is repeated, whereas param returns the last one: "a=1&a=2"
// gives "2".
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

std::string HttpRequest::param(std::string_view key) const {
    std::string value;
    for (const auto& [k, v] : params)
        if (k == key) value = v;
    return value;
}

// Gathers the tokens of all Connection fields, each a comma-separated list compared without regard
// to case. HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive";
// "close" wins when both are present.
bool HttpRequest::keep_alive() const {
    bool close = false, keep = false;
    for (const auto& [name, value] : headers) {
        if (name != "connection") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string token = lower(trimmed(rest.substr(0, comma)));
            rest = comma == npos ? std::string_view() : rest.substr(comma + 1);
            close |= token == "close";
            keep |= token == "keep-alive";
        }
    }
    return minor == 1 ? !close : keep && !close;
}

}  // namespace kovrin::gw
