// A request as the listener reads it from a client's bytes (HTTP/1.0 and
// 1.1, RFC 9112). Strict wherever a lenient reading could be read two ways
// by two parsers: one Content-Length at most, no chunked body, no folded
// or otherwise malformed field line, one Host. A line may end in a bare LF,
// as RFC 9112 allows a recipient to take it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gw/outputs/http/http_settings.h"

namespace kovrin::gw {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string path;    // percent-decoded, without the query
    HttpFields params;   // the query, decoded ('+' is a space), in order
    HttpFields headers;  // names in lower case, values trimmed
    int minor = 1;       // HTTP/1.minor
    std::string body;

    // The value of the field `name` (lower case); "" when absent.
    std::string header(std::string_view name) const;
    // The value of the query's last `key`; "" when absent.
    std::string param(std::string_view key) const;
    // Whether the client lets the connection stay open after the answer.
    bool keep_alive() const;
};

enum class Parsed { Partial, Complete, HeadTooLarge, BodyTooLarge, Bad };

// Reads the request at the start of `bytes`. Complete: `request` is filled
// and `length` holds the bytes it took (head and body); what follows is
// the next request's. Partial: more bytes are needed.
Parsed parse_request(std::string_view bytes, const HttpLimits& limits, HttpRequest& request,
                     size_t& length);

// %XX decoded (a malformed escape stays as it is); `plus` turns '+' into a
// space, as in a query.
std::string percent_decoded(std::string_view text, bool plus);

}  // namespace kovrin::gw
