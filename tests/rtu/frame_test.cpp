// The simulator's RTU frame codec and its register map.
#include "sim/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "sim/register_map.h"

namespace {
sim::Frame hex(const std::string& text) {
    sim::Frame f;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        f.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return f;
}

TEST(Frame, DecodesRequests) {
    using S = sim::Decoded::Status;
    struct Case {
        const char* name;
        const char* frame;
        S status;
        int function, address, count;
        std::vector<uint16_t> values;
    };
    const Case cases[] = {
        {"read", "01030000000ac5cd", S::Ok, 3, 0, 10, {}},
        {"write one", "010600010003980b", S::Ok, 6, 1, 1, {3}},
        {"write many", "01100014000204000a01025303", S::Ok, 16, 20, 2, {10, 0x102}},
        {"other slave", "020300020004e5fa", S::Ok, 3, 2, 4, {}},
        {"bad crc", "01030000000ac5ce", S::BadCrc, 3, 0, 0, {}},
        {"truncated", "0103c5", S::Truncated, 0, 0, 0, {}},
        {"input registers", "0104000000010000", S::BadCrc, 4, 0, 0, {}},
        {"byte count off", "011000140003c00c", S::Malformed, 16, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::Decoded d = sim::decode_request(hex(c.frame));
        EXPECT_EQ(d.status, c.status);
        if (c.status == S::Truncated) continue;
        EXPECT_EQ(d.request.function, c.function);
        if (c.status != S::Ok) continue;
        EXPECT_EQ(d.request.address, c.address);
        EXPECT_EQ(d.request.count, c.count);
        EXPECT_EQ(d.request.values, c.values);
    }
}

TEST(Frame, UnknownFunctionsAndEmptyReadsAreTold) {
    sim::Frame f{1, 4, 0, 0, 0, 1};
    sim::seal(f);
    EXPECT_EQ(sim::decode_request(f).status, sim::Decoded::Unsupported);
    EXPECT_EQ(sim::decode_request(sim::encode_read_request(1, 2, 0)).status,
              sim::Decoded::Malformed);
    EXPECT_EQ(sim::decode_request(sim::encode_read_request(1, 2, 126)).status,
              sim::Decoded::Malformed);
}

TEST(Frame, EncodesFramesWithTheirCrc) {
    struct Case {
        const char* name;
        sim::Frame frame;
        const char* hex;
    };
    const Case cases[] = {
        {"read request", sim::encode_read_request(1, 0, 10), "01030000000ac5cd"},
        {"write one request", sim::encode_write_one_request(1, 1, 3), "010600010003980b"},
        {"write many request", sim::encode_write_many_request(1, 20, {10, 0x102}),
         "01100014000204000a01025303"},
        {"read reply", sim::encode_read_reply(1, {0x0102}), "01030201023815"},
        {"write one echo", sim::encode_write_reply(1, 6, 1, 3), "010600010003980b"},
        {"write many echo", sim::encode_write_reply(1, 16, 20, 3), "011000140003c00c"},
        {"exception", sim::encode_exception(1, 3, 4), "01830440f3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::to_hex(c.frame), c.hex) << c.name;
        EXPECT_TRUE(sim::crc_ok(c.frame)) << c.name;
    }
}

// The map holds exactly the 51 registers of the six reads of a cycle.
TEST(RegisterMap, CoversTheSixReadBlocks) {
    std::set<int> want;
    for (auto [first, count] :
         {std::pair{2, 4}, {4096, 13}, {4109, 16}, {4125, 1}, {4131, 1}, {8192, 16}})
        for (int i = 0; i < count; ++i) want.insert(first + i);
    const auto got = sim::mapped_addresses();
    EXPECT_EQ(std::set<int>(got.begin(), got.end()), want);
    for (const sim::MeterRegister& r : sim::kMeterRegisters)
        EXPECT_EQ(r.order == sim::WordOrder::HighFirst, r.width == 2) << r.name;
}
}  // namespace
