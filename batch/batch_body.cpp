#include "batch/batch_body.h"

#include <cstring>
#include <limits>

namespace kovrin::batch {

namespace {
constexpr size_t kMaxVarint = 10;  // 64 bits, 7 a byte

void put_varint(uint64_t v, Bytes& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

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

bool read_record(Reader& r, const Header& h, const Record& previous, Record& out,
                 std::string& why) {
    int64_t seq_delta = 0, time_delta = 0;
    if (!r.signed_varint(seq_delta, "seq delta", why) ||
        !r.signed_varint(time_delta, "stored-time delta", why))
        return false;
    if (seq_delta <= 0) {
        why = seq_delta == 0 ? "seq repeats" : "seq goes backwards";
        return false;
    }
    if (__builtin_add_overflow(previous.seq, seq_delta, &out.seq)) {
        why = "seq past 2^63";
        return false;
    }
    if (__builtin_add_overflow(previous.stored_ms, time_delta, &out.stored_ms)) {
        why = "stored time out of range";
        return false;
    }
    const unsigned char* bytes = r.take(h.record_length);
    if (!bytes) {
        why = "truncated record bytes";
        return false;
    }
    out.bytes.resize(h.record_length);
    for (size_t i = 0; i < h.record_length; ++i) out.bytes[i] = bytes[i] ^ previous.bytes[i];
    return true;
}
}  // namespace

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
    const Record* previous = nullptr;
    for (const Record& r : batch.records) {
        if (previous) {
            put_varint(zigzag(r.seq - previous->seq), out);
            put_varint(zigzag(r.stored_ms - previous->stored_ms), out);
            for (size_t i = 0; i < r.bytes.size(); ++i)
                out.push_back(r.bytes[i] ^ previous->bytes[i]);
        } else {
            out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        }
        previous = &r;
    }
}

bool read_body(const Header& h, const Bytes& body, Batch& out, std::string& why) {
    Reader r(body.data(), body.size());
    out = Batch{};
    out.device_id = h.device_id;
    out.records.reserve(h.count);
    Record first;
    first.seq = h.first_seq;
    first.stored_ms = h.first_stored_ms;
    const unsigned char* bytes = r.take(h.record_length);
    if (!bytes) {
        why = "count does not match: the records end before record 1 of " + std::to_string(h.count);
        return false;
    }
    first.bytes.assign(bytes, bytes + h.record_length);
    out.records.push_back(std::move(first));
    for (uint64_t i = 1; i < h.count; ++i) {
        if (r.left() == 0) {
            why = "count does not match: the records end after " + std::to_string(i) + " of " +
                  std::to_string(h.count);
            return false;
        }
        Record next;
        if (!read_record(r, h, out.records.back(), next, why)) {
            why = "record " + std::to_string(i + 1) + ": " + why;
            return false;
        }
        out.records.push_back(std::move(next));
    }
    if (r.left() != 0) {
        why = "count does not match: " + std::to_string(r.left()) + " bytes after record " +
              std::to_string(h.count);
        return false;
    }
    return true;
}

}  // namespace kovrin::batch
