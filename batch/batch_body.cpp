/*
 * Turns a batch into bytes and back: a header of magic, version and five varints, then a body with
 * all seq deltas, all stored-time deltas and the record bytes column by column. put_header and
 * put_body write, and read_header and read_body take the fields back in the same order, so a
 * change to one side needs the same change on the other. Reading goes through a Reader cursor, and
 * a failure returns false with the reason in `why`. The header's bounds must hold before body
 * sizes are computed from it or a body is read with it.
 */
#include "batch/batch_body.h"

#include <cstring>
#include <limits>

namespace kovrin::batch {

namespace {
constexpr size_t kMaxVarint = 10;  // 64 bits, 7 a byte

// Seven bits a byte, lowest first, the top bit set on each byte but the last. 300 (0x12C) becomes
// 0xAC 0x02: the cast keeps the low eight bits of 0x1AC, and 300 >> 7 is 2.
void put_varint(uint64_t v, Bytes& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

// Folds the sign into bit 0 so that small negative values stay short too: 0, -1, 1, -2 become 0,
// 1, 2, 3.
uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v < 0 ? -1 : 0);
}

int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// A cursor over bytes that says what it could not read.
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    bool varint(uint64_t& v, const char* what, std::string& why) {
        v = 0;
        for (size_t i = 0; i < kMaxVarint; ++i) {
            if (at_ == size_) return fail(why, std::string("truncated ") + what);
            const unsigned char b = data_[at_++];
            // The tenth byte is shifted by 63, so only its lowest bit fits; anything larger, a
            // continuation bit included, is refused instead of losing bits.
            if (i == kMaxVarint - 1 && b > 1)
                return fail(why, std::string(what) + ": a varint past 64 bits");
            v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return fail(why, std::string(what) + ": a varint past 64 bits");
    }
    bool signed_varint(int64_t& v, const char* what, std::string& why) {
        uint64_t u = 0;
        if (!varint(u, what, why)) return false;
        v = unzigzag(u);
        return true;
    }
    const unsigned char* take(size_t n) {
        // Compared with what is left, since at_ + n could wrap for a huge n.
        if (size_ - at_ < n) return nullptr;
        at_ += n;
        return data_ + at_ - n;
    }
    size_t used() const { return at_; }
    size_t left() const { return size_ - at_; }

private:
    static bool fail(std::string& why, const std::string& reason) {
        why = reason;
        return false;
    }
    const unsigned char* data_;
    size_t size_;
    size_t at_ = 0;
};

// The seq of record i + 1 from that of record i; false with the reason.
bool next_seq(int64_t previous, int64_t delta, int64_t& out, std::string& why) {
    if (delta <= 0) {
        why = delta == 0 ? "seq repeats" : "seq goes backwards";
        return false;
    }
    if (__builtin_add_overflow(previous, delta, &out)) {
        why = "seq past 2^63";
        return false;
    }
    return true;
}

// Puts the 1-based record number before the reason already in `why`: index 1 gives "record 2: seq
// repeats". The constant false lets callers pass the failure on in one statement.
bool at_record(size_t i, std::string& why) {
    why = "record " + std::to_string(i + 1) + ": " + why;
    return false;
}

// The seq and stored-time deltas of records 2 onward, into `out`.
bool read_deltas(Reader& r, Batch& out, std::string& why) {
    auto& records = out.records;
    // Record 0 must already hold the header's seq and stored time, because each later value is a
    // sum on the one before it.
    for (size_t i = 1; i < records.size(); ++i) {
        int64_t delta = 0;
        if (!r.signed_varint(delta, "seq delta", why) ||
            !next_seq(records[i - 1].seq, delta, records[i].seq, why))
            return at_record(i, why);
    }
    // A second pass, because put_body writes all seq deltas before the first stored-time delta.
    // Stored time may go back, so only overflow is refused here.
    for (size_t i = 1; i < records.size(); ++i) {
        int64_t delta = 0;
        if (!r.signed_varint(delta, "stored-time delta", why)) return at_record(i, why);
        if (__builtin_add_overflow(records[i - 1].stored_ms, delta, &records[i].stored_ms)) {
            why = "stored time out of range";
            return at_record(i, why);
        }
    }
    return true;
}

// Column by column: each byte of the first record, then the differences.
void read_columns(const unsigned char* columns, Batch& out) {
    auto& records = out.records;
    const size_t length = records.front().bytes.size();
    for (size_t j = 0; j < length; ++j) {
        const unsigned char* column = columns + j * records.size();
        records[0].bytes[j] = column[0];
        // The sums wrap at 256 and so undo the wrapped differences of put_body: 250 followed by 4
        // is stored as 10, and 250 + 10 = 260 gives 4 again.
        for (size_t i = 1; i < records.size(); ++i)
            records[i].bytes[j] = static_cast<unsigned char>(records[i - 1].bytes[j] + column[i]);
    }
}
}  // namespace

// Needs a count of at least 1, or count - 1 wraps. Each record after the first has two deltas of
// at least one byte: 100 records of 50 bytes give 5000 + 198 = 5198.
size_t body_min(const Header& h) { return h.count * h.record_length + 2 * (h.count - 1); }

size_t body_max(const Header& h) {
    return h.count * h.record_length + 2 * kMaxVarint * (h.count - 1);
}

void put_header(const Header& h, Bytes& out) {
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(static_cast<unsigned char>(kFormatVersion));
    put_varint(h.device_id, out);
    put_varint(static_cast<uint64_t>(h.first_seq), out);
    put_varint(h.count, out);
    put_varint(zigzag(h.first_stored_ms), out);
    put_varint(h.record_length, out);
}

bool read_header(const unsigned char* data, size_t size, Header& h, size_t& used,
                 std::string& why) {
    Reader r(data, size);
    const unsigned char* magic = r.take(sizeof kMagic);
    if (!magic) {
        why = "truncated header";
        return false;
    }
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
        why = "not a batch (wrong magic)";
        return false;
    }
    const unsigned char* version = r.take(1);
    if (!version) {
        why = "truncated header";
        return false;
    }
    if (*version != kFormatVersion) {
        why = "format version " + std::to_string(*version) + " (this decoder reads " +
              std::to_string(kFormatVersion) + ")";
        return false;
    }
    uint64_t device = 0, seq = 0;
    if (!r.varint(device, "header: device id", why) || !r.varint(seq, "header: first seq", why) ||
        !r.varint(h.count, "header: count", why) ||
        !r.signed_varint(h.first_stored_ms, "header: first stored time", why) ||
        !r.varint(h.record_length, "header: record length", why))
        return false;
    // Checked while still 64 bits wide; once cast to uint32_t, an id that is too large could pass
    // for a small one.
    if (device > kMaxDeviceId) {
        why =
            "header: device id " + std::to_string(device) + " past " + std::to_string(kMaxDeviceId);
        return false;
    }
    if (seq > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        why = "header: first seq past 2^63";
        return false;
    }
    h.device_id = static_cast<uint32_t>(device);
    h.first_seq = static_cast<int64_t>(seq);
    used = r.used();
    return header_in_bounds(h, why);
}

// The order of the tests counts: body_min runs only when the count is at least 1 and both factors
// are bounded, so its product cannot overflow. The result is whether `why` is still empty, so it
// has to come in empty.
bool header_in_bounds(const Header& h, std::string& why) {
    if (h.count == 0)
        why = "count 0: a batch holds at least one record";
    else if (h.count > kMaxRecords)
        why = "count " + std::to_string(h.count) + " past " + std::to_string(kMaxRecords);
    else if (h.record_length == 0)
        why = "record length 0";
    else if (h.record_length > kMaxRecordLength)
        why = "record length " + std::to_string(h.record_length) + " past " +
              std::to_string(kMaxRecordLength);
    else if (body_min(h) > kMaxBody)
        why = "count " + std::to_string(h.count) + " of " + std::to_string(h.record_length) +
              " bytes past the bound of " + std::to_string(kMaxBody) + " bytes";
    return why.empty();
}

void put_body(const Batch& batch, Bytes& out) {
    const auto& records = batch.records;
    for (size_t i = 1; i < records.size(); ++i)
        put_varint(zigzag(records[i].seq - records[i - 1].seq), out);
    for (size_t i = 1; i < records.size(); ++i)
        put_varint(zigzag(records[i].stored_ms - records[i - 1].stored_ms), out);
    // Like bytes of neighbouring records end up side by side. Records {10, 20}, {11, 20}, {13, 21}
    // give 10 1 2, then 20 0 1.
    const size_t length = records.front().bytes.size();
    for (size_t j = 0; j < length; ++j) {
        out.push_back(records[0].bytes[j]);
        for (size_t i = 1; i < records.size(); ++i)
            out.push_back(
                static_cast<unsigned char>(records[i].bytes[j] - records[i - 1].bytes[j]));
    }
}

bool read_body(const Header& h, const Bytes& body, Batch& out, std::string& why) {
    Reader r(body.data(), body.size());
    out = Batch{};
    out.device_id = h.device_id;
    // Relies on a header that passed header_in_bounds, which limits these allocations and
    // guarantees that records[0] exists.
    out.records.resize(h.count);
    for (Record& record : out.records) record.bytes.resize(h.record_length);
    out.records[0].seq = h.first_seq;
    out.records[0].stored_ms = h.first_stored_ms;
    if (!read_deltas(r, out, why)) return false;
    const size_t bytes = h.count * h.record_length;
    // Equality refuses missing and surplus bytes alike, and it means the take below cannot return
    // null.
    if (r.left() != bytes) {
        why = "count does not match: " + std::to_string(h.count) + " records of " +
              std::to_string(h.record_length) + " bytes, " + std::to_string(r.left()) +
              " bytes after the deltas";
        return false;
    }
    read_columns(r.take(bytes), out);
    return true;
}

}  // namespace kovrin::batch
