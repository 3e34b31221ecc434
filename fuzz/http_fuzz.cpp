// The listener's request parser with any bytes: it never reads past them,
// a complete request is one whatever follows it and none of its shorter
// starts is complete, and what it takes is what the head says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gw/outputs/http/http_reply.h"
#include "gw/outputs/http/http_request.h"

using namespace kovrin::gw;

namespace {
void fail(const char* what) {
    std::fprintf(stderr, "http parser: %s\n", what);
    std::abort();
}

Parsed parse(std::string_view bytes, HttpRequest& r, size_t& length) {
    static const HttpLimits limits;
    return parse_request(bytes, limits, r, length);
}

void check_complete(std::string_view bytes, const HttpRequest& r, size_t length) {
    if (length == 0 || length > bytes.size()) fail("a length beyond the bytes");
    if (r.method.empty() || r.path.empty()) fail("a request without a method or a path");
    if (r.minor != 0 && r.minor != 1) fail("a version other than 1.0 or 1.1");
    if (r.body.size() > length) fail("a body longer than the request");
    for (const auto& [name, value] : r.headers)
        if (name.empty() || value.find_first_of("\r\n") != std::string::npos)
            fail("a field with a line end in it");
    HttpRequest again;
    size_t same = 0;
    if (parse(bytes.substr(0, length), again, same) != Parsed::Complete || same != length ||
        again.body != r.body || again.headers != r.headers)
        fail("the request alone reads differently");
    for (const size_t cut : {length - 1, length / 2}) {
        HttpRequest part;
        size_t n = 0;
        if (parse(bytes.substr(0, cut), part, n) == Parsed::Complete)
            fail("a shorter start is complete");
    }
    // The answer's bytes for it, as the listener would send them.
    HttpReply reply;
    reply.type = "text/plain";
    reply.body = r.body + r.path;
    const std::string out = encode_reply(reply, r, !r.keep_alive());
    if (out.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) fail("an answer without its status line");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    HttpRequest r;
    size_t length = 0;
    if (parse(bytes, r, length) == Parsed::Complete) check_complete(bytes, r, length);
    (void)r.param("since");
    (void)percent_decoded(bytes, true);
    return 0;
}
