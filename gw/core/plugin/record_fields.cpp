/*
 * Turns a record's bytes into text, field by field, as kRecordFields lays them out. put_field
 * writes one field at a cursor and returns the place after it; decode_record and
 * append_record_fields both use it, so their texts agree and follow the order of
 * record_field_names. A record whose size is not kRecordSize is refused before a field is read.
 */
#include "gw/core/plugin/record_fields.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

namespace {
using plugin_tables::FieldKind;

// Copied because the address may be odd; the word is in the host's byte order.
uint16_t word(const unsigned char* p) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The longest text of a field: a signed 32-bit number, or a stamp of
// "65535-255-255 255:255:255".
constexpr size_t kFieldMax = 26;

// Needs kFieldMax free bytes at `at` and writes no terminator; the returned pointer marks the end.
template <class Int>
char* put_number(char* at, Int v) {
    return std::to_chars(at, at + kFieldMax, v).ptr;
}

// As printf's "%0Nu": at least `width` digits.
char* put_padded(char* at, unsigned v, size_t width) {
    char buf[16];
    const size_t n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
    for (size_t i = n; i < width; ++i) *at++ = '0';
    std::memcpy(at, buf, n);
    return at + n;
}

// The caller provides kFieldMax bytes for each field; the longest stamp takes 25 of them.
char* put_field(char* at, const unsigned char* p, FieldKind kind) {
    switch (kind) {
        case FieldKind::U32: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return put_number(at, v);
        }
        case FieldKind::U16:
            return put_number(at, word(p));
        case FieldKind::S16:
            return put_number(at, static_cast<int16_t>(word(p)));
        case FieldKind::Pair: {
            // The high word comes first: words 1 and 2 give 65536 + 2 = 65538. The sign is applied
            // to the joined value, so 0xFFFF and 0xFFFE give -2.
            const uint32_t both = static_cast<uint32_t>(word(p)) << 16 | word(p + 2);
            return put_number(at, static_cast<int32_t>(both));
        }
        case FieldKind::Stamp:
            // 16-bit year, then month, day, hour, minute, second.
            at = put_padded(at, word(p), 4);
            // Byte i is preceded by separator i - 2, so the year 2024 and the bytes 3, 5, 7, 8, 9
            // become "2024-03-05 07:08:09".
            for (size_t i = 2; i < 7; ++i) {
                *at++ = "-- ::"[i - 2];
                at = put_padded(at, p[i], 2);
            }
            return at;
    }
    return at;
}
}  // namespace

const std::vector<std::string>& record_field_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (size_t i = 0; i < plugin_tables::kRecordFieldCount; ++i)
            n.emplace_back(plugin_tables::kRecordFields[i].name);
        return n;
    }();
    return names;
}

std::string record_update_text(const std::vector<unsigned char>& bytes) {
    if (bytes.size() != plugin_tables::kRecordSize) return {};
    for (size_t i = 0; i < plugin_tables::kRecordFieldCount; ++i) {
        const auto& f = plugin_tables::kRecordFields[i];
        if (f.kind != FieldKind::Stamp) continue;
        const unsigned char* p = bytes.data() + f.offset;
        char buf[40];
        // Without padding, unlike put_field: the same stamp reads "2024-3-5 7:8:9" here.
        std::snprintf(buf, sizeof buf, "%u-%u-%u %u:%u:%u", unsigned(word(p)), unsigned(p[2]),
                      unsigned(p[3]), unsigned(p[4]), unsigned(p[5]), unsigned(p[6]));
        return buf;
    }
    return {};
}

std::vector<std::string> decode_record(const std::vector<unsigned char>& bytes) {
    if (bytes.size() != plugin_tables::kRecordSize) return {};
    std::vector<std::string> out;
    char text[kFieldMax];
    for (size_t i = 0; i < plugin_tables::kRecordFieldCount; ++i) {
        const auto& f = plugin_tables::kRecordFields[i];
        // The buffer is used again for each field and has no terminator, so the string is made
        // from its start and the returned end.
        out.emplace_back(text, put_field(text, bytes.data() + f.offset, f.kind));
    }
    return out;
}

bool append_record_fields(std::string& out, const std::vector<unsigned char>& bytes) {
    // Leaves before `out` is touched, so a refused record adds nothing.
    if (bytes.size() != plugin_tables::kRecordSize) return false;
    const size_t start = out.size();
    // Makes room for the longest case at once, 43 fields of 26 characters and a comma, 1161 bytes.
    // The string then does not move while `at` points into it, and the last resize cuts off what
    // was not used.
    out.resize(start + plugin_tables::kRecordFieldCount * (kFieldMax + 1));
    char* at = &out[start];
    for (size_t i = 0; i < plugin_tables::kRecordFieldCount; ++i) {
        const auto& f = plugin_tables::kRecordFields[i];
        *at++ = ',';
        at = put_field(at, bytes.data() + f.offset, f.kind);
    }
    out.resize(static_cast<size_t>(at - out.data()));
    return true;
}

}  // namespace kovrin::gw
