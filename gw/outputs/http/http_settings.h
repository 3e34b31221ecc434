// The "http" section of the configuration: where the page, the API and the
// metrics listen, and the bearer token that guards them beyond loopback.
#pragma once

#include <json/json.h>

#include <string>

struct HttpSettings {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    std::string token_file;
    std::string token;  // read from token_file; never printed
};

// Checks the section (throws ConfigError): "listen" as HOST:PORT with a
// numeric address or "localhost"; an address beyond loopback needs a
// "token_file". Reads the token.
HttpSettings parse_http_settings(const Json::Value& section);
// "HOST:PORT" or "[V6]:PORT"; throws ConfigError.
void parse_listen(const std::string& listen, std::string& host, int& port);
bool is_loopback(const std::string& host);
// The token in `path`: one line, not readable by group or others.
std::string read_token_file(const std::string& path);
