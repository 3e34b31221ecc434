/*
 * Checks names and makes text fit to show inside a message. Both functions work byte by byte and
 * keep no state.
 */
#include "gw/core/config/name_rules.h"

#include <cstdio>

namespace kovrin::gw {

namespace {
// Bytes from 0x80 up are refused whether char is signed (they are negative) or not (they exceed
// 0x7e).
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// Control characters; bytes of UTF-8 sequences are shown as they are.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
}  // namespace

std::string escaped(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (!control(c) && c != '"' && c != '\\') {
            out += c;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out + "\"";
}

std::string name_fault(const std::string& text, size_t max, bool one_level) {
    // The first fault found is the one told: emptiness, then length, then the characters in order.
    if (text.empty()) return "is empty";
    if (text.size() > max)
        return "is " + std::to_string(text.size()) + " characters long, more than " +
               std::to_string(max);
    for (char c : text) {
        if (!printable(c)) return "holds a character that is not printable ASCII";
        if (one_level && (c == '/' || c == '+' || c == '#'))
            return std::string("holds '") + c + "', which a single topic level cannot";
    }
    return {};
}

}  // namespace kovrin::gw
