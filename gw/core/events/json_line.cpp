/*
 * Builds JSON text by appending to one string: each adder writes the comma and key through key(),
 * then its value, and returns the line for chaining. The closing brace is added by text() on a
 * copy, so a line can be read and still be added to. The free functions turn strings, numbers and
 * times into text that the adders and other callers use.
 */
#include "gw/core/events/json_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/adu.h"
#include "gw/core/time/time_text.h"

namespace kovrin::gw {

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would pass the
    // test for control characters below and escape them.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void JsonLine::key(const char* k) {
    // body_ starts as "{", so a length above 1 means a member is already there and a comma is due.
    if (body_.size() > 1) body_ += ',';
    body_ += json_quote(k);
    body_ += ':';
}

JsonLine& JsonLine::str(const char* k, const std::string& value) {
    key(k);
    body_ += json_quote(value);
    return *this;
}

JsonLine& JsonLine::num(const char* k, int64_t value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::boolean(const char* k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

std::string json_real(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    const float f = static_cast<float>(v);
    // Holds for values that began as a float. For 230.6f the shortest form has 4 digits, so the
    // search starts at 3: "231" reads back as another float, "230.6" as the same one.
    if (static_cast<double>(f) == v) {
        // No text of fewer digits than the float's shortest one reads back
        // as it: the search starts one below that.
        char shortest[32];
        const auto r =
            std::to_chars(shortest, shortest + sizeof shortest, f, std::chars_format::scientific);
        int least = 0;
        // to_chars writes no terminating zero, so r.ptr bounds the loop. Just the digits before
        // the exponent count.
        for (const char* c = shortest; c != r.ptr && *c != 'e'; ++c)
            least += *c >= '0' && *c <= '9';
        for (int digits = std::clamp(least - 1, 1, 9); digits <= 9; ++digits) {
            std::snprintf(buf, sizeof buf, "%.*g", digits, v);
            // Exponents only where they are shorter to read ("20", not "2e+01").
            const bool plain = std::strchr(buf, 'e') == nullptr;
            if (std::strtof(buf, nullptr) == f &&
                (plain || std::fabs(v) >= 1e9 || std::fabs(v) < 1e-4))
                return buf;
        }
    }
    // For a double that no float equals; 17 significant digits read back as the same double.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string iso_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Whole seconds toward the past, so that times before 1970 keep their order.
    const auto secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return iso_seconds(static_cast<std::time_t>(secs), static_cast<int>(ms - secs * 1000));
}
JsonLine& JsonLine::real(const char* k, double value) {
    key(k);
    body_ += json_real(value);
    return *this;
}

JsonLine& JsonLine::hex(const char* k, const unsigned char* data, size_t length) {
    key(k);
    body_ += '"' + framework::adu::hex(data, length) + '"';
    return *this;
}

// The text goes in unquoted and unchecked, so the caller must pass complete, valid JSON.
JsonLine& JsonLine::raw(const char* k, const std::string& json_text) {
    key(k);
    body_ += json_text;
    return *this;
}

}  // namespace kovrin::gw
