// The batch codec: round trips of a meter's records, the payload's bytes as
// documented, and payloads that are not batches, each refused with its reason.
#include "batch/batch_codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "live_records.h"

namespace kovrin::batch {
namespace {

using Bytes = std::vector<unsigned char>;

// A payload spelt field by field, as docs/mqtt.md gives the format.
class Spelt {
public:
    Spelt& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300
    // becomes 0xac 0x02. The cast drops the bits above the low eight.
    Spelt& varint(uint64_t v) {
        for (; v >= 0x80; v >>= 7) bytes.push_back(static_cast<unsigned char>(v | 0x80));
        bytes.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // Folds the sign into the lowest bit so small negatives stay short: 1 becomes 2, -1 becomes 1,
    // -10 becomes 19. The shift is done unsigned, as a large value would overflow a signed one.
    Spelt& zigzag(int64_t v) {
        return varint((static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~0ull : 0));
    }
    // Count and length are written as given, never checked against the body that follows, so a
    // case can make the header contradict its records. The first stored time is fixed at 1000.
    Spelt& header(uint64_t count, uint64_t length, uint64_t seq = 7, uint64_t device = 3) {
        return raw({'K', 'V', 'B', 'T', 1})
            .varint(device)
            .varint(seq)
            .varint(count)
            .zigzag(1000)
            .varint(length);
    }
    // The body as one zstd frame, with its content size or streamed without.
    Spelt& frame(const Bytes& body, bool content_size = true) {
        // ZSTD_compress2 is the call that honours parameters set on the context. With the flag off
        // the frame does not state its size, so a decoder only learns it by decompressing.
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
        Bytes out(ZSTD_compressBound(body.size()));
        const size_t n = ZSTD_compress2(c, out.data(), out.size(), body.data(), body.size());
        ZSTD_freeCCtx(c);
        out.resize(n);
        return raw(out);
    }
    // Public so that a chain can end in it. The chain yields a reference, so a table entry copies
    // the bytes before the temporary Spelt is destroyed.
    Bytes bytes;
};

// A failed encode marks the test failed but does not stop it; the caller then goes on with
// whatever is in `out`.
Bytes encoded(const Batch& b) {
    Bytes out;
    std::string why;
    EXPECT_TRUE(encode(b, out, why)) << why;
    return out;
}

Batch decoded(const Bytes& payload) {
    Batch b;
    std::string why;
    EXPECT_TRUE(decode(payload.data(), payload.size(), b, why)) << why;
    return b;
}

// The size check is an ASSERT because the loop indexes both lists; it leaves this function only,
// not the calling test. Records are numbered from 1, as in the codec's own messages.
void expect_same(const Batch& want, const Batch& got) {
    EXPECT_EQ(got.device_id, want.device_id);
    ASSERT_EQ(got.records.size(), want.records.size());
    for (size_t i = 0; i < want.records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        EXPECT_EQ(got.records[i].seq, want.records[i].seq);
        EXPECT_EQ(got.records[i].stored_ms, want.records[i].stored_ms);
        EXPECT_EQ(got.records[i].bytes, want.records[i].bytes);
    }
}

Batch of(uint32_t device, std::vector<Record> records) { return Batch{device, std::move(records)}; }

TEST(BatchCodec, LiveRecordsComeBackByteForByte) {
    for (size_t count : {1, 2, 100}) {
        SCOPED_TRACE(std::to_string(count) + " records");
        const Batch b = live_batch(5, count, 1234);
        // Pins the length of a live record, so the round trip is known to run on records of 113
        // bytes and not on something trivial.
        ASSERT_EQ(b.records.front().bytes.size(), 113u);
        expect_same(b, decoded(encoded(b)));
    }
}

TEST(BatchCodec, EdgesOfTheRecordsComeBackExactly) {
    // Used for the largest seq and, halved, for the largest time jump: from -2^62 to 2^62 - 1 is
    // 2^63 - 1, just what a signed 64-bit delta can hold.
    const int64_t big = std::numeric_limits<int64_t>::max();
    const struct {
        const char* name;
        Batch batch;
    } cases[] = {
        {"stored time going back", of(1, {{1, 5000, {1, 2}}, {2, 4000, {1, 3}}, {3, -20, {0, 0}}})},
        {"seq gaps and the largest seq", of(0, {{0, 0, {9}}, {1000000, 1, {9}}, {big, 2, {8}}})},
        {"the largest device id and time jump",
         of(kMaxDeviceId,
            {{1, std::numeric_limits<int64_t>::min() / 2, {0xff}}, {2, big / 2, {0x00}}})},
        {"the longest record",
         of(2, {{1, 1, Bytes(kMaxRecordLength, 0xa5)}, {2, 2, Bytes(kMaxRecordLength, 0x5a)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(c.batch, decoded(encoded(c.batch)));
    }
}

TEST(BatchCodec, ThePayloadIsTheDocumentedBytes) {
    // Worked through: the seqs step by 1 and 2, zigzag 2 and 4. The times step by 1005 and -10,
    // zigzag 2010 (0xda 0x0f) and 19 (0x13). The first byte column is 0x10, then 0 and 0 - 0x10 =
    // 0xf0 modulo 256; the second is 0x20, then 1 and 0 - 0x21 = 0xdf.
    const Batch b = of(300, {{7, 1000, {0x10, 0x20}}, {8, 2005, {0x10, 0x21}}, {10, 1995, {0, 0}}});
    const Bytes payload = encoded(b);
    const Bytes header = {'K', 'V', 'B', 'T', 1, 0xac, 0x02, 7, 3, 0xd0, 0x0f, 2};
    ASSERT_GT(payload.size(), header.size());
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + header.size()), header);
    // The seq deltas, the time deltas (zigzag varints), then the bytes column
    // by column: the first record's, then each record's difference.
    const Bytes body = {2, 4, 0xda, 0x0f, 0x13, 0x10, 0x00, 0xf0, 0x20, 0x01, 0xdf};
    // One spare byte, so that a body one byte too long shows up as a mismatch and not as a zstd
    // error about the buffer.
    Bytes got(body.size() + 1);
    const size_t n = ZSTD_decompress(got.data(), got.size(), payload.data() + header.size(),
                                     payload.size() - header.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    got.resize(n);
    EXPECT_EQ(got, body);
    // The encoder has to state the content size in the frame, which lets a decoder compare it with
    // the header before decompressing anything.
    EXPECT_EQ(
        ZSTD_getFrameContentSize(payload.data() + header.size(), payload.size() - header.size()),
        body.size());
}

TEST(BatchCodec, WhatNoPayloadCanHoldIsNotEncoded) {
    // The limits are tried one step past what is allowed, such as 4097 bytes against 4096. The
    // time jump runs from the lowest to the highest 64-bit value, a difference of 2^64 - 1 that no
    // signed delta holds.
    const struct {
        const char* name;
        Batch batch;
        const char* reason;
    } cases[] = {
        {"no records", of(1, {}), "no records"},
        {"empty records", of(1, {{1, 1, {}}, {2, 2, {}}}), "record length 0"},
        {"records too long", of(1, {{1, 1, Bytes(kMaxRecordLength + 1)}}), "record length 4097"},
        {"lengths differ", of(1, {{1, 1, {1, 2}}, {2, 2, {1}}}), "record 2: 1 bytes"},
        {"seq repeats", of(1, {{1, 1, {1}}, {1, 2, {1}}}), "record 2: seq does not increase"},
        {"seq goes back", of(1, {{5, 1, {1}}, {6, 2, {1}}, {4, 3, {1}}}), "record 3: seq"},
        {"a negative seq", of(1, {{-1, 1, {1}}}), "negative seq"},
        {"a time jump past 64 bits",
         of(1, {{1, std::numeric_limits<int64_t>::min(), {1}},
                {2, std::numeric_limits<int64_t>::max(), {1}}}),
         "record 2: stored time"},
        {"a device id past the bound", of(kMaxDeviceId + 1u, {{1, 1, {1}}}), "device id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        std::string why;
        EXPECT_FALSE(encode(c.batch, out, why));
        // The reason is matched as a part of the message, so the wording around it may change
        // without breaking the case.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// `less` must not exceed the size, or the subtraction wraps round to a huge length.
Bytes cut(Bytes b, size_t less) {
    b.resize(b.size() - less);
    return b;
}

Bytes with(Bytes b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
}

// XOR with a nonzero mask is sure to change the byte. At offset 4 it turns version 1 into 0x54,
// the 84 that the version case expects.
Bytes flipped(Bytes b, size_t at) {
    b[at] ^= 0x55;
    return b;
}

TEST(BatchCodec, PayloadsThatAreNoBatchAreRefusedWithTheirReason) {
    const Bytes good = encoded(live_batch(5, 20));
    // Two records of 4 bytes: deltas 1 and 1, then 4 columns of 2.
    const Bytes two = {2, 2, 1, 0, 2, 0, 3, 0, 4, 1};
    // Compresses to very little but unpacks to 1048576 bytes, against a header that allows one
    // record of 100.
    const Bytes zeros(1 << 20, 0);
    // Several bodies are sized to get past one check and fail the next. With two records of 4
    // bytes the least is 10: two one-byte deltas and 8 data bytes. The long delta case has 11
    // bytes, but its seq delta takes four of them, which leaves 6 for the data. The delta cut
    // short has exactly 10, yet its nine continuation bytes never end. A single record has no
    // deltas, so its body may hold only its own 4 bytes.
    const struct {
        const char* name;
        Bytes payload;
        const char* reason;
    } cases[] = {
        {"empty", {}, "truncated header"},
        {"magic cut short", {'K', 'V', 'B'}, "truncated header"},
        {"wrong magic", with({'K', 'V', 'B', 'X', 1}, Bytes(good.begin() + 5, good.end())),
         "wrong magic"},
        {"a later version", flipped(good, 4), "format version 84"},
        {"no version", {'K', 'V', 'B', 'T'}, "truncated header"},
        {"header cut in a varint", {'K', 'V', 'B', 'T', 1, 0x80}, "truncated header: device id"},
        {"a varint past 64 bits", Spelt().raw({'K', 'V', 'B', 'T', 1}).raw(Bytes(10, 0xff)).bytes,
         "device id: a varint past 64 bits"},
        {"a device id past the bound", Spelt().header(2, 4, 7, 1ull << 31).frame(two).bytes,
         "device id 2147483648"},
        {"a first seq past 2^63", Spelt().header(2, 4, 1ull << 63).frame(two).bytes,
         "first seq past 2^63"},
        {"count 0", Spelt().header(0, 4).frame(two).bytes, "count 0"},
        {"count past the bound", Spelt().header(kMaxRecords + 1, 4).frame(two).bytes,
         "count 100001 past 100000"},
        {"record length 0", Spelt().header(2, 0).frame(two).bytes, "record length 0"},
        {"record length absurd", Spelt().header(2, 1u << 30).frame(two).bytes,
         "record length 1073741824 past 4096"},
        {"count and length past the body's bound",
         Spelt().header(kMaxRecords, 4096).frame(two).bytes, "past the bound of 16777216 bytes"},
        {"header only", Spelt().header(2, 4).bytes, "no compressed records"},
        {"not zstd", Spelt().header(2, 4).raw(two).bytes, "not a zstd frame"},
        {"frame cut short", cut(good, 3), "truncated or damaged compressed records"},
        {"a damaged frame", flipped(good, good.size() - 6), "damaged compressed records"},
        {"trailing bytes", with(good, {0}), "trailing bytes after the records: 1"},
        {"a second frame", with(good, Spelt().frame(two).bytes), "trailing bytes"},
        {"count above the records", Spelt().header(3, 4).frame(two).bytes, "count does not match"},
        {"count below the records", Spelt().header(1, 4).frame(two).bytes,
         "the records claim 10 bytes, past the 4"},
        {"bytes after the last record", Spelt().header(2, 4).frame(with(two, {0, 0})).bytes,
         "count does not match: 2 records of 4 bytes, 10 bytes after the deltas"},
        {"records cut short", Spelt().header(2, 4).frame(cut(two, 1)).bytes,
         "count does not match: 2 records of 4 bytes need at least 10"},
        {"the bytes cut short behind a long delta",
         Spelt().header(2, 4).frame({0x82, 0x80, 0x80, 0, 2, 1, 0, 2, 0, 3, 0}).bytes,
         "count does not match: 2 records of 4 bytes, 6 bytes after the deltas"},
        {"a bomb by its content size", Spelt().header(1, 100).frame(zeros).bytes,
         "the records claim 1048576 bytes, past the 100"},
        {"a bomb streamed", Spelt().header(1, 100).frame(zeros, false).bytes,
         "the records run past the 100 bytes"},
        {"seq repeats", Spelt().header(2, 4).frame({0, 2, 1, 0, 2, 0, 3, 0, 4, 1}).bytes,
         "record 2: seq repeats"},
        {"seq goes backwards", Spelt().header(2, 4).frame({1, 2, 1, 0, 2, 0, 3, 0, 4, 1}).bytes,
         "record 2: seq goes backwards"},
        {"seq past 2^63",
         Spelt().header(2, 4, std::numeric_limits<int64_t>::max()).frame(two).bytes,
         "record 2: seq past 2^63"},
        {"a delta cut short",
         Spelt()
             .header(2, 4)
             .frame({2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})
             .bytes,
         "record 2: truncated stored-time delta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh batch and reason for each case, so that no text left by an earlier refusal can
        // satisfy the match.
        Batch b;
        std::string why;
        EXPECT_FALSE(decode(c.payload.data(), c.payload.size(), b, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace kovrin::batch
