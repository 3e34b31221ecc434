#include "gw/core/plugin/record_fields.h"

#include <cstdio>
#include <cstring>

#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

namespace {
using plugin_tables::FieldKind;

uint16_t word(const unsigned char* p) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

std::string field_text(const unsigned char* p, FieldKind kind) {
    switch (kind) {
        case FieldKind::U32: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return std::to_string(v);
        }
        case FieldKind::U16:
            return std::to_string(word(p));
        case FieldKind::S16:
            return std::to_string(static_cast<int16_t>(word(p)));
        case FieldKind::Pair: {
            const uint32_t both = static_cast<uint32_t>(word(p)) << 16 | word(p + 2);
            return std::to_string(static_cast<int32_t>(both));
        }
        case FieldKind::Stamp: {
            // 16-bit year, then month, day, hour, minute, second.
            char buf[40];
            std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(word(p)),
                          unsigned(p[2]), unsigned(p[3]), unsigned(p[4]), unsigned(p[5]),
                          unsigned(p[6]));
            return buf;
        }
    }
    return {};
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
        std::snprintf(buf, sizeof buf, "%u-%u-%u %u:%u:%u", unsigned(word(p)), unsigned(p[2]),
                      unsigned(p[3]), unsigned(p[4]), unsigned(p[5]), unsigned(p[6]));
        return buf;
    }
    return {};
}

std::vector<std::string> decode_record(const std::vector<unsigned char>& bytes) {
    if (bytes.size() != plugin_tables::kRecordSize) return {};
    std::vector<std::string> out;
    for (size_t i = 0; i < plugin_tables::kRecordFieldCount; ++i) {
        const auto& f = plugin_tables::kRecordFields[i];
        out.push_back(field_text(bytes.data() + f.offset, f.kind));
    }
    return out;
}

}  // namespace kovrin::gw
