// An answer to one request, and the bytes that carry it: status line,
// fields and the body (gzip-compressed when the client accepts it), or the
// head of a stream that goes on in chunks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gw/outputs/http/http_request.h"

namespace kovrin::gw {

// The rest of an answer that goes on (an event stream). The listener asks
// for more whenever the client has taken what it had; the source calls the
// waker it was given when it queues text or ends.
class ReplyStream {
public:
    enum class State { Open, Ended, Behind };  // Behind: its queue filled
    virtual ~ReplyStream() = default;
    virtual void watch(std::function<void()> wake) = 0;
    // Text queued since the last call ("" none).
    virtual std::string take(State& state) = 0;
    // The connection is gone: the source lets the stream go.
    virtual void release() = 0;
};

struct HttpReply {
    int status = 200;
    std::string type;  // Content-Type
    std::string body;
    HttpFields headers;
    // Set: the body is the stream's, in chunks (HTTP/1.0: until the close).
    std::shared_ptr<ReplyStream> stream;

    void set(const std::string& name, const std::string& value) {
        headers.emplace_back(name, value);
    }
    bool has(const std::string& name) const;
};

// The reason phrase of a status ("OK", "Not Found", ...).
const char* status_text(int status);
// The head and body that answer `request`; `close` says Connection: close.
std::string encode_reply(const HttpReply& reply, const HttpRequest& request, bool close);
// One chunk of a chunked body; "" is the last.
std::string chunk(const std::string& text);

}  // namespace kovrin::gw
