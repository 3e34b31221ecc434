/*
 * Turns the raw bytes of a stored Kovrin_Data_t into one text per field. A single table gives each
 * field's name, offset and encoding; record_field_names() and decode_record() both walk it in
 * order, so name i belongs to text i. Values come out as stored integers, without scaling or
 * units.
 */
#include "gw/outputs/record_fields.h"

#include <cstdio>
#include <cstring>

#include "meter/kovrin_data.h"

namespace {
// How a field's bytes are read: U16 and S16 take one 16-bit word, Pair two consecutive words
// joined by reg32(), and Stamp a ttime.
enum class Kind { U32, U16, S16, Pair, Stamp };

struct Field {
    const char* name;
    size_t offset;
    Kind kind;
};

// Takes name and offset from the same member, so they cannot drift apart when the struct changes.
// The kind is chosen by hand and must fit the member's type.
#define KOVRIN_FIELD(f, k) \
    { #f, offsetof(Kovrin_Data_t, f), Kind::k }
// The order here is the order of the output columns; moving or inserting an entry shifts names and
// values together.
const Field kFields[] = {
    KOVRIN_FIELD(device_id, U32),
    KOVRIN_FIELD(pt, Pair),
    KOVRIN_FIELD(ct, Pair),
    KOVRIN_FIELD(ua, U16),
    KOVRIN_FIELD(ub, U16),
    KOVRIN_FIELD(uc, U16),
    KOVRIN_FIELD(uph_avg, U16),
    KOVRIN_FIELD(uab, U16),
    KOVRIN_FIELD(ubc, U16),
    KOVRIN_FIELD(uca, U16),
    KOVRIN_FIELD(ull_avg, U16),
    KOVRIN_FIELD(ia, U16),
    KOVRIN_FIELD(ib, U16),
    KOVRIN_FIELD(ic, U16),
    KOVRIN_FIELD(i_avg, U16),
    KOVRIN_FIELD(i_n, U16),
    KOVRIN_FIELD(pa, S16),
    KOVRIN_FIELD(pb, S16),
    KOVRIN_FIELD(pc, S16),
    KOVRIN_FIELD(p_total, S16),
    KOVRIN_FIELD(qa, S16),
    KOVRIN_FIELD(qb, S16),
    KOVRIN_FIELD(qc, S16),
    KOVRIN_FIELD(q_total, S16),
    KOVRIN_FIELD(sa, S16),
    KOVRIN_FIELD(sb, S16),
    KOVRIN_FIELD(sc, S16),
    KOVRIN_FIELD(s_total, S16),
    KOVRIN_FIELD(pfa, S16),
    KOVRIN_FIELD(pfb, S16),
    KOVRIN_FIELD(pfc, S16),
    KOVRIN_FIELD(pf_total, S16),
    KOVRIN_FIELD(freq, U16),
    KOVRIN_FIELD(angle_a, U16),
    KOVRIN_FIELD(ep_a, Pair),
    KOVRIN_FIELD(ep_b, Pair),
    KOVRIN_FIELD(ep_c, Pair),
    KOVRIN_FIELD(ep_total, Pair),
    KOVRIN_FIELD(eq_a, Pair),
    KOVRIN_FIELD(eq_b, Pair),
    KOVRIN_FIELD(eq_c, Pair),
    KOVRIN_FIELD(eq_total, Pair),
    KOVRIN_FIELD(update_time, Stamp),
};
#undef KOVRIN_FIELD

uint16_t word(const unsigned char* p) {
    uint16_t w;
    // memcpy allows any alignment in the byte buffer, which a cast to uint16_t* would not. The
    // bytes are taken in the host's order.
    std::memcpy(&w, p, sizeof w);
    return w;
}

std::string field_text(const unsigned char* p, Kind kind) {
    switch (kind) {
        case Kind::U32: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return std::to_string(v);
        }
        case Kind::U16:
            return std::to_string(word(p));
        case Kind::S16:
            // Reinterprets the word as two's complement: 0xFFFF gives -1, where U16 would give
            // 65535.
            return std::to_string(static_cast<int16_t>(word(p)));
        case Kind::Pair:
            return std::to_string(reg32(word(p), word(p + 2)));
        case Kind::Stamp: {
            ttime t;
            std::memcpy(&t, p, sizeof t);
            char buf[40];
            std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.year),
                          unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                          unsigned(t.second));
            return buf;
        }
    }
    return {};
}
}  // namespace

const std::vector<std::string>& record_field_names() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const Field& f : kFields) n.emplace_back(f.name);
        return n;
    }();
    return names;
}

std::vector<std::string> decode_record(const std::vector<unsigned char>& bytes) {
    // The offsets hold only for a record of exactly this size; a shorter one would be read past
    // its end. The empty result marks a record that cannot be decoded.
    if (bytes.size() != sizeof(Kovrin_Data_t)) return {};
    std::vector<std::string> out;
    for (const Field& f : kFields) out.push_back(field_text(bytes.data() + f.offset, f.kind));
    return out;
}
