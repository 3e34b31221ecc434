// Builds one JSON object on one line, members in the order they are added.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kovrin::gw {

class JsonLine {
public:
    JsonLine& str(const char* key, const std::string& value);
    JsonLine& num(const char* key, int64_t value);
    JsonLine& boolean(const char* key, bool value);
    // A number in its shortest form that reads back as the same float;
    // null when it is not finite.
    JsonLine& real(const char* key, double value);
    // Lower-case hex of a byte string, as a JSON string.
    JsonLine& hex(const char* key, const unsigned char* data, size_t length);
    // A member whose value is already JSON text.
    JsonLine& raw(const char* key, const std::string& json_text);
    // The object's text, without a line end.
    std::string text() const { return body_ + "}"; }

private:
    void key(const char* k);
    std::string body_ = "{";
};

// A JSON string literal, quotes included; UTF-8 passes through unchanged.
std::string json_quote(const std::string& s);
// The shortest text of `v` that reads back as the same single-precision
// number ("230.6", not "230.60000610351562"); "null" when not finite.
std::string json_real(double v);
// ISO 8601 local time with its offset, to the millisecond.
std::string iso_time(std::chrono::system_clock::time_point t);

}  // namespace kovrin::gw
