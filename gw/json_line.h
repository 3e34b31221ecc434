// Builds one JSON object on one line, members in the order they are added.
#pragma once

#include <cstdint>
#include <string>

class JsonLine {
public:
    JsonLine& str(const char* key, const std::string& value);
    JsonLine& num(const char* key, int64_t value);
    JsonLine& boolean(const char* key, bool value);
    // The object's text, without a line end.
    std::string text() const { return body_ + "}"; }

private:
    void key(const char* k);
    std::string body_ = "{";
};

// A JSON string literal, quotes included; UTF-8 passes through unchanged.
std::string json_quote(const std::string& s);
// Lower-case hex of a byte string.
std::string to_hex(const unsigned char* data, size_t length);
