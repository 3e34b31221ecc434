// The "http" section of the configuration: where the page, the API and the
// metrics listen, and the bearer token that guards them beyond loopback.
#pragma once

#include <json/json.h>

#include <string>

namespace kovrin::gw {

// What one client may take of the listener; a client over a limit is closed
// and counted. When a limit on connections is reached, the oldest
// connection that is not being answered (idle, or still sending its
// request) makes room for the new one.
struct HttpLimits {
    int head_timeout_ms = 10000;  // to send a request's head and body, from its first byte
    int idle_timeout_ms = 5000;   // a kept-alive connection without a request
    int write_timeout_ms = 5000;  // a response that makes no progress
    size_t max_connections = 512;
    size_t max_per_address = 128;
    size_t max_head_bytes = 8192;
    size_t max_body_bytes = 4096;
    size_t max_requests_per_connection = 100;
    size_t event_streams = 4;  // "event_streams": the /api/events clients at once
    // An event stream's queue beyond its socket's buffer: a client that lets
    // it fill is closed, as is one that takes none of it for write_timeout_ms.
    size_t stream_queue_bytes = 65536;
};

struct HttpSettings {
    std::string host = "127.0.0.1";
    int port = 8080;         // 0: any free port
    std::string token_file;  // "token_file", or the credential "token_credential"
    std::string token;       // read from token_file; never printed
    std::string public_url;  // "public_url": the page as others reach it; empty: not said
    HttpLimits limits;
};

// Checks the section (throws ConfigError): "listen" as HOST:PORT with a
// numeric address or "localhost"; an address beyond loopback needs a
// "token_file" or a "token_credential" (in $CREDENTIALS_DIRECTORY). Reads
// the token.
HttpSettings parse_http_settings(const Json::Value& section);
// Why `url` is not the page's address as others reach it ("http://" or
// "https://", a host, an optional port and path, no user or password);
// empty when it is.
std::string public_url_fault(const std::string& url);
// "HOST:PORT" or "[V6]:PORT"; throws ConfigError.
void parse_listen(const std::string& listen, std::string& host, int& port);
bool is_loopback(const std::string& host);
// The token in `path`: one line, not readable by group or others. `what`
// names the file in messages (default: "http.token_file PATH").
std::string read_token_file(const std::string& path, std::string what = {});

}  // namespace kovrin::gw
