/*
 * Joins the header and body coding to zstd. encode checks the batch, builds the body in memory,
 * then writes the header and one checksummed frame behind it. decode works in stages, each
 * limiting the next: the header yields a cap on the body's size, check_frame examines the frame
 * without decompressing it, decompress stops at the cap, and read_body runs only on a body long
 * enough for the header's count. Failures travel up as false with the reason in `why`.
 */
#include "batch/batch_codec.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "batch/batch_body.h"

namespace kovrin::batch {

namespace {
// The differences are mostly zeros already: a higher level gains little
// (4 % at 9, 6 % at 19) for 4 to 100 times the time.
constexpr int kLevel = 3;
// The decoder's largest window: what a body of kMaxBody bytes could need.
constexpr int kWindowLogMax = 24;
// Follows a cap in the message, as in "past the 6980 bytes the header allows".
const char kBombOrCount[] =
    " bytes the header allows (a decompression bomb, or a count that does not match)";

struct FreeDctx {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct FreeCctx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

bool refuse(std::string& why, const std::string& reason) {
    why = reason;
    return false;
}

// What would make `batch` a payload the decoder refuses.
bool encodable(const Batch& batch, std::string& why) {
    if (batch.device_id > kMaxDeviceId)
        return refuse(why, "device id " + std::to_string(batch.device_id) + " past " +
                               std::to_string(kMaxDeviceId));
    if (batch.records.empty()) return refuse(why, "no records: a batch holds at least one");
    if (batch.records.size() > kMaxRecords)
        return refuse(why, std::to_string(batch.records.size()) + " records, past " +
                               std::to_string(kMaxRecords));
    const size_t length = batch.records.front().bytes.size();
    if (length == 0 || length > kMaxRecordLength)
        return refuse(why, "record length " + std::to_string(length) + " outside 1.." +
                               std::to_string(kMaxRecordLength));
    // With the strict increase checked below, this keeps all seqs at 0 or more. The header can
    // then store the first one unsigned, and no seq difference in put_body can overflow.
    if (batch.records.front().seq < 0) return refuse(why, "a negative seq");
    for (size_t i = 1; i < batch.records.size(); ++i) {
        const Record& r = batch.records[i];
        const Record& p = batch.records[i - 1];
        const auto at = [&](const std::string& reason) {
            return refuse(why, "record " + std::to_string(i + 1) + ": " + reason);
        };
        int64_t delta = 0;
        // put_body indexes each record up to the first one's length, so a shorter record would be
        // read past its end.
        if (r.bytes.size() != length)
            return at(std::to_string(r.bytes.size()) + " bytes, the first " +
                      std::to_string(length));
        if (r.seq <= p.seq) return at("seq does not increase");
        // Only the overflow matters here; put_body does the same subtraction unchecked.
        if (__builtin_sub_overflow(r.stored_ms, p.stored_ms, &delta))
            return at("stored time jumps out of range");
    }
    return true;
}

bool compress(const Bytes& body, Bytes& out, std::string& why) {
    std::unique_ptr<ZSTD_CCtx, FreeCctx> c(ZSTD_createCCtx());
    if (!c) return refuse(why, "out of memory");
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kLevel);
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
    // The frame goes behind the header already in `out`: room for zstd's worst case is added
    // first, then cut back to the size written.
    const size_t at = out.size();
    out.resize(at + ZSTD_compressBound(body.size()));
    const size_t n =
        ZSTD_compress2(c.get(), out.data() + at, out.size() - at, body.data(), body.size());
    if (ZSTD_isError(n)) return refuse(why, std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(at + n);
    return true;
}

// The one frame of `data` checked whole, before anything is decompressed.
bool check_frame(const unsigned char* data, size_t size, size_t cap, std::string& why) {
    if (size == 0) return refuse(why, "truncated: no compressed records");
    const unsigned long long content = ZSTD_getFrameContentSize(data, size);
    if (content == ZSTD_CONTENTSIZE_ERROR)
        return refuse(why, "the records are not a zstd frame (or it is truncated)");
    // An unknown size is let through, since a frame need not state one; decompress enforces the
    // cap in that case.
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content > cap)
        return refuse(why, "the records claim " + std::to_string(content) + " bytes, past the " +
                               std::to_string(cap) + kBombOrCount);
    // Finds the frame's end from its block headers, so a cut-off frame or bytes after it are
    // noticed before any output is produced.
    const size_t frame = ZSTD_findFrameCompressedSize(data, size);
    if (ZSTD_isError(frame))
        return refuse(why, std::string("truncated or damaged compressed records (zstd: ") +
                               ZSTD_getErrorName(frame) + ")");
    if (frame < size)
        return refuse(why, "trailing bytes after the records: " + std::to_string(size - frame));
    return true;
}

// Streams the frame out, never past `cap` bytes.
bool decompress(const unsigned char* data, size_t size, size_t cap, Bytes& out, std::string& why) {
    std::unique_ptr<ZSTD_DCtx, FreeDctx> d(ZSTD_createDCtx());
    if (!d) return refuse(why, "out of memory");
    // A frame that asks for a larger window fails with a zstd error, which bounds the decoder's
    // memory.
    ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kWindowLogMax);
    ZSTD_inBuffer in{data, size, 0};
    out.clear();
    const size_t chunk = ZSTD_DStreamOutSize();
    for (;;) {
        const size_t at = out.size();
        if (at > cap)
            return refuse(why, "the records run past the " + std::to_string(cap) + kBombOrCount);
        // Leaves room for one byte past the cap, so that an overrun shows. With a cap of 5000, a
        // body of exactly 5000 bytes ends normally, while one that reaches 5001 is refused.
        out.resize(at + std::min(chunk, cap + 1 - at));
        ZSTD_outBuffer o{out.data() + at, out.size() - at, 0};
        const size_t ret = ZSTD_decompressStream(d.get(), &o, &in);
        out.resize(at + o.pos);
        if (ZSTD_isError(ret))
            return refuse(why, std::string("damaged compressed records (zstd: ") +
                                   ZSTD_getErrorName(ret) + ")");
        if (ret == 0) break;
        // With all input consumed and output room to spare, zstd has nothing left to flush, so the
        // unfinished frame can never end. A full output buffer means another pass instead.
        if (in.pos == in.size && o.pos < o.size) return refuse(why, "truncated compressed records");
    }
    if (out.size() > cap)
        return refuse(why, "the records run past the " + std::to_string(cap) + kBombOrCount);
    return true;
}
}  // namespace

size_t max_payload_size() { return kMaxHeader + ZSTD_compressBound(kMaxBody); }

bool encode(const Batch& batch, Bytes& out, std::string& why) {
    if (!encodable(batch, why)) return false;
    const Record& first = batch.records.front();
    const Header h{batch.device_id, first.seq, batch.records.size(), first.stored_ms,
                   first.bytes.size()};
    if (!header_in_bounds(h, why)) return false;
    Bytes body;
    put_body(batch, body);
    // header_in_bounds counted one byte for each delta; longer deltas can still push the real body
    // past the limit.
    if (body.size() > kMaxBody)
        return refuse(why, "the records take " + std::to_string(body.size()) + " bytes, past " +
                               std::to_string(kMaxBody));
    // Up to here a refused batch leaves `out` as it was.
    out.clear();
    put_header(h, out);
    return compress(body, out, why);
}

bool decode(const unsigned char* data, size_t size, Batch& out, std::string& why) {
    Header h;
    size_t used = 0;
    if (!read_header(data, size, h, used, why)) return false;
    // For a single record there are no deltas, so the cap is exactly the record length.
    const size_t cap = std::min(body_max(h), kMaxBody);
    Bytes body;
    if (!check_frame(data + used, size - used, cap, why) ||
        !decompress(data + used, size - used, cap, body, why))
        return false;
    // Tested before read_body, which allocates all records from the header's count: a tiny frame
    // claiming 100000 records is refused without that allocation.
    if (body.size() < body_min(h))
        return refuse(why, "count does not match: " + std::to_string(h.count) + " records of " +
                               std::to_string(h.record_length) + " bytes need at least " +
                               std::to_string(body_min(h)) + ", the records hold " +
                               std::to_string(body.size()));
    return read_body(h, body, out, why);
}

}  // namespace kovrin::batch
