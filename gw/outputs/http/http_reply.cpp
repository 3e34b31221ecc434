/*
 * Turns an HttpReply into the bytes of an HTTP/1.x response. encode_reply() writes the status line
 * and headers, picks the framing from the kind of reply and the request's minor version, and
 * compresses a body when size, type and client allow it. For a stream it returns the head alone;
 * chunk() frames the pieces of a chunked body.
 */
#include "gw/outputs/http/http_reply.h"

#include <zlib.h>

#include <cstdio>
#include <utility>

namespace kovrin::gw {

namespace {
const std::pair<int, const char*> kStatusTexts[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Payload Too Large"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

// Bodies smaller than this go as they are.
constexpr size_t kCompressFrom = 1024;

bool compressible(const std::string& type) {
    // Has to come before the general "text/" prefix test, which would also match event streams.
    if (type.rfind("text/event-stream", 0) == 0) return false;
    return type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
           type.rfind("application/javascript", 0) == 0;
}

// Whether Accept-Encoding names gzip without refusing it (a weight of 0,
// written "0", "0.0", "0.000", ...).
bool accepts_gzip(const HttpRequest& request) {
    const std::string accept = request.header("accept-encoding");
    for (size_t at = accept.find("gzip"); at != std::string::npos;
         at = accept.find("gzip", at + 4)) {
        const size_t end = accept.find(',', at);
        const std::string rest =
            accept.substr(at + 4, end == std::string::npos ? end : end - at - 4);
        const size_t q = rest.find("q=");
        if (q == std::string::npos) return true;
        // "gzip;q=0.5, br" gives the weight "0.5", whose 5 accepts. "gzip;q=0" has no nonzero
        // digit, so the search goes on to a later "gzip".
        const size_t weight_end = rest.find_first_not_of("0123456789.", q + 2);
        const std::string weight = rest.substr(q + 2, weight_end - q - 2);
        if (weight.find_first_of("123456789") != std::string::npos) return true;
    }
    return false;
}

bool gzip(const std::string& in, std::string& out) {
    z_stream z{};
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // deflateBound() allows for the worst case, so a single deflate() with Z_FINISH can take the
    // whole input; total_out then trims the buffer.
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return done;
}
}  // namespace

bool HttpReply::has(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return true;
    return false;
}

const char* status_text(int status) {
    for (const auto& [code, text] : kStatusTexts)
        if (code == status) return text;
    return "Unknown";
}

std::string encode_reply(const HttpReply& reply, const HttpRequest& request, bool close) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + status_text(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (!reply.type.empty()) head += "Content-Type: " + reply.type + "\r\n";
    // HTTP/1.0 has no chunks: a stream's body ends with the connection.
    if (close || (reply.stream && request.minor == 0))
        head += "Connection: close\r\n";
    else if (request.minor == 0)
        head += "Connection: keep-alive\r\n";
    if (reply.stream)
        return head + (request.minor == 0 ? "\r\n" : "Transfer-Encoding: chunked\r\n\r\n");
    std::string packed;
    // The cheap tests come first, so a 1023-byte body is not compressed at all. If gzip() fails,
    // the plain body is sent.
    const bool zipped = reply.body.size() >= kCompressFrom && compressible(reply.type) &&
                        accepts_gzip(request) && gzip(reply.body, packed);
    if (zipped) head += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    const std::string& body = zipped ? packed : reply.body;
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // HEAD keeps the Content-Length computed for the body but leaves the body out.
    return request.method == "HEAD" ? head : head + body;
}

std::string chunk(const std::string& text) {
    char size[20];
    // The size is hexadecimal: 255 bytes give "ff". Empty text gives a zero-size chunk, which ends
    // a chunked body, so it must not be passed as an ordinary piece.
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return size + text + "\r\n";
}

}  // namespace kovrin::gw
