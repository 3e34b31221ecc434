// Record payloads as the runner publishes them, and those that are none.
#include "ingest/payload.h"

#include <gtest/gtest.h>

#include "batch/batch_codec.h"
#include "gw/store/record_payload.h"

using namespace kovrin::ingest;

namespace {
// The bytes count up from seq and wrap at 256, so neighbouring records differ in every byte. The
// stored time lies 40 ms past a whole second, so a decoder that lost the milliseconds would be
// caught: seq 501 gives 1798762101040. The default length of 113 is the one the decoder accepts.
kovrin::gw::StoredRecord record(int device, int64_t seq, size_t length = 113) {
    kovrin::gw::StoredRecord r;
    r.device_id = device;
    r.seq = seq;
    r.stored_ms = 1798761600040 + seq * 1000;  // 2027-01-01
    for (size_t i = 0; i < length; ++i) r.bytes.push_back(static_cast<unsigned char>(i + seq));
    return r;
}

// Encodes the records first to first + count - 1 of one device. A refusal by the encoder fails the
// calling test but does not end it, and the string then holds whatever the encoder left in out.
std::string batch_of(int device, int64_t first, size_t count, size_t length = 113) {
    kovrin::batch::Batch b;
    b.device_id = uint32_t(device);
    for (size_t i = 0; i < count; ++i) {
        const auto r = record(device, first + int64_t(i), length);
        b.records.push_back({r.seq, r.stored_ms, r.bytes});
    }
    std::vector<unsigned char> out;
    std::string why;
    EXPECT_TRUE(kovrin::batch::encode(b, out, why)) << why;
    return std::string(out.begin(), out.end());
}
}  // namespace

TEST(IngestPayload, TheRunnersRecordAndBatchDecode) {
    const auto r = record(12, 501);
    const Decoded one = decode_message("kovrin/plant-3/12/record", kovrin::gw::record_payload(r));
    ASSERT_EQ(one.reject, "");
    EXPECT_EQ(one.gateway, "plant-3");
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(one.records[0].seq, 501);
    EXPECT_EQ(one.records[0].stored_ms, r.stored_ms);
    EXPECT_EQ(one.records[0].data, r.bytes);

    // Two levels stand before the gateway here and one above, so the gateway has to be found from
    // the end of the topic. Fifty records from seq 7 end at 7 + 49 = 56.
    const Decoded many = decode_message("site/a/plant-3/12/records", batch_of(12, 7, 50));
    ASSERT_EQ(many.reject, "");
    EXPECT_EQ(many.gateway, "plant-3");
    ASSERT_EQ(many.records.size(), 50u);
    EXPECT_EQ(many.records[49].seq, 56);
    EXPECT_EQ(many.records[49].data, record(12, 56).bytes);
    EXPECT_EQ(resend_topic("kovrin/plant-3/12/record"), "kovrin/plant-3/12/resend");
}

TEST(IngestPayload, UndecodablePayloadsSayWhy) {
    std::string good = kovrin::gw::record_payload(record(1, 5));
    // Replaces the first occurrence only. The text looked for must be in the good payload:
    // otherwise find gives npos and replace throws std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Skips the 7 characters of the key and its opening quote, then takes 226 digits, two for each
    // of the 113 bytes. Cutting one digit below leaves an odd 225, cutting two leaves 112 whole
    // bytes.
    const std::string hex = good.substr(good.find("\"hex\":\"") + 7, 226);
    const struct {
        const char* name;
        std::string topic, payload;
        const char* reason;
    } cases[] = {
        {"bad JSON", "kovrin/g/1/record", "{\"seq\":", "bad JSON"},
        {"not an object", "kovrin/g/1/record", "[1]", "bad JSON: not an object"},
        {"bad hex", "kovrin/g/1/record", with("\"hex\":\"" + hex.substr(0, 2), "\"hex\":\"zz"),
         "bad hex"},
        {"odd hex", "kovrin/g/1/record", with(hex, hex.substr(1)), "bad hex: an odd number"},
        {"wrong length", "kovrin/g/1/record", with(hex, hex.substr(2)), "wrong length: 112 bytes"},
        {"no seq", "kovrin/g/1/record", with("\"seq\"", "\"sequence\""), "no seq"},
        {"device not the topic's", "kovrin/g/2/record", good, "device_id is not the topic's"},
        {"bad time", "kovrin/g/1/record", with("2027-01-01T", "2027-13-01T"), "stored_at is not"},
        {"time out of range", "kovrin/g/1/record", with("2027-01-01T", "1999-01-01T"),
         "out of range"},
        {"batch that does not decode", "kovrin/g/1/records", "KVBT\x01garbage", "not a batch"},
        {"batch of another device", "kovrin/g/2/records", batch_of(1, 1, 3), "device id is not"},
        {"batch of another length", "kovrin/g/1/records", batch_of(1, 1, 3, 100), "wrong length"},
        {"gateway with a wildcard", "kovrin/g+/1/record", good, "unknown gateway id form"},
        {"empty gateway", "kovrin//1/record", good, "unknown gateway id form"},
        {"device not a number", "kovrin/g/x1/record", good, "unknown device id form"},
        {"short topic", "g/record", good, "not a record topic"},
    };
    for (const auto& c : cases) {
        const Decoded d = decode_message(c.topic, c.payload);
        // The reason need only occur somewhere in the reject text, which may say more, such as the
        // number of bytes found.
        EXPECT_NE(d.reject.find(c.reason), std::string::npos) << c.name << ": " << d.reject;
        EXPECT_TRUE(d.records.empty()) << c.name;
    }
}

TEST(IngestPayload, StoredTimesWithOffsets) {
    const struct {
        const char* text;
        // An offset is taken off to get UTC, so 01:00 at +01:00 is midnight. Refused are a
        // one-digit fraction, a time without a zone and an offset of 24 hours.
        int64_t ms;  // -1: refused
    } cases[] = {
        {"2027-01-01T00:00:00.040+00:00", 1798761600040},
        {"2027-01-01T01:00:00+01:00", 1798761600000},
        {"2026-12-31T23:00:00.5Z", -1},
        {"2026-12-31T23:00:00Z", 1798758000000},
        {"2027-01-01T00:00:00", -1},
        {"2027-01-01T00:00:00+24:00", -1},
    };
    for (const auto& c : cases) {
        int64_t ms = -1;
        const bool ok = parse_stored_at(c.text, ms);
        EXPECT_EQ(ok ? ms : -1, c.ms) << c.text;
    }
}
