/*
 * Builds JSON text by appending to one string: a member call writes its key through key(), then
 * the value, and returns the object so that calls can be chained. Strings are escaped on the way
 * in. text() adds the closing brace to a copy, so members can still follow.
 */
#include "gw/json_line.h"

#include <cstdio>

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not count as below 0x20 where char is signed.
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

std::string to_hex(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // The high four bits come first: 0xAF gives "af".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

void JsonLine::key(const char* k) {
    // A length of one is the opening brace alone, so the first member gets no comma.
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
