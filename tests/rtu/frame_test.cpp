// The simulator's frame codecs (RTU, Modbus TCP), the faults it puts on
// the wire, and its register map.
#include "sim/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "framework/adu.h"
#include "sim/faults.h"
#include "sim/mbap.h"
#include "sim/register_map.h"

using namespace kovrin::framework;
using namespace kovrin;

namespace {
// Takes two digits at a time, so a lone last digit is dropped and an empty text gives an empty
// frame. Text that does not start with a hex digit makes std::stoi throw, which fails the test.
sim::Frame hex(const std::string& text) {
    sim::Frame f;
    // Written as i + 1 < size() because size() - 1 would wrap round on an empty text.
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
    // The order of the checks shows in the rows. Function 4 with a wrong CRC is BadCrc, not
    // Unsupported, so the CRC is judged first. The "byte count off" row has a good CRC, since it
    // is the echo of a write of 3 registers from 20, but as a request it lacks the byte count and
    // the values.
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
        // A truncated frame is too short to trust any field, so its zeros in the table are only
        // fillers.
        if (c.status == S::Truncated) continue;
        EXPECT_EQ(d.request.function, c.function);
        // A bad CRC or a malformed body still reports the function read from the frame; address,
        // count and values are compared for Ok alone.
        if (c.status != S::Ok) continue;
        EXPECT_EQ(d.request.address, c.address);
        EXPECT_EQ(d.request.count, c.count);
        EXPECT_EQ(d.request.values, c.values);
    }
}

TEST(Frame, UnknownFunctionsAndEmptyReadsAreTold) {
    sim::Frame f{1, 4, 0, 0, 0, 1};
    // Without a valid CRC the decoder would answer BadCrc and never get to the function code.
    sim::seal(f);
    EXPECT_EQ(sim::decode_request(f).status, sim::Decoded::Unsupported);
    // Counts 0 here and 126 below lie just outside the 1 to 125 registers Modbus allows in one
    // read. The encoder builds both without complaint, so it is the decoder that must refuse them.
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
    // CRCs go out low byte first. The last argument of encode_write_reply depends on the function:
    // the value written for 6, the number of registers for 16. An exception sets the top bit of
    // the function, so 3 becomes 83, and the exception code follows.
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

// The CRC of the framework, which the simulator shares, against known
// values: CRC-16/MODBUS of the standard check text, and frames from meter
// manuals (sent low byte first).
TEST(Crc, MatchesKnownValues) {
    struct Case {
        const char* name;
        std::string bytes;
        uint16_t crc;
    };
    // The frames give their length to std::string because they hold zero bytes, at which a plain C
    // string would end. With no input the CRC stays at its start value, 0xffff.
    const Case cases[] = {
        {"nothing", "", 0xffff},
        {"check text", "123456789", 0x4b37},
        {"read 10 from 0", std::string("\x01\x03\x00\x00\x00\x0a", 6), 0xcdc5},
        {"read 1 from 2", std::string("\x01\x03\x00\x02\x00\x01", 6), 0xca25},
        {"exception 4", std::string("\x01\x83\x04", 3), 0xf340},
    };
    for (const Case& c : cases) {
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(adu::crc16(data, c.bytes.size()), c.crc) << c.name;
        std::vector<uint8_t> sealed(data, data + c.bytes.size());
        adu::seal_rtu(sealed);
        // Sealing adds two bytes, so the empty case is 2 bytes long, below the 4 of the smallest
        // RTU frame (address, function, CRC). The check's answer is not held against it.
        EXPECT_TRUE(adu::rtu_crc_ok(sealed.data(), sealed.size()) || sealed.size() < 4) << c.name;
        if (sealed.size() >= 4) {
            // One flipped bit is enough, as a CRC-16 detects every single-bit error.
            sealed[0] ^= 0x40;
            EXPECT_FALSE(adu::rtu_crc_ok(sealed.data(), sealed.size())) << c.name;
        }
    }
}

// One reply under each fault, as RTU and as Modbus TCP. The reply before
// it read 0x0304, this one 0x0102.
TEST(Faults, PutTheirBytesOnTheWire) {
    using F = sim::Fault;
    using W = sim::Framing;
    const char* rtu = "01030201023815";
    const char* rtu_before = "0103020304b977";
    const char* tcp = "0102000000050103020102";
    const char* tcp_before = "0101000000050103020304";
    struct Case {
        const char* name;
        W framing;
        F fault;
        const char* previous;
        const char* wire;
    };
    // Short keeps half the bytes, rounded down: 3 of 7 for RTU, 5 of 11 for TCP. A wrong slave on
    // RTU gets a fresh CRC (7c15), so only the address can give it away. Modbus TCP has no CRC, so
    // the Crc fault spoils the protocol id instead. Stacked puts the previous reply in front, and
    // with none before it the reply goes out alone.
    const Case cases[] = {
        {"rtu as built", W::Rtu, F::None, rtu_before, rtu},
        {"rtu late: the sender delays it", W::Rtu, F::Delay, rtu_before, rtu},
        {"rtu bad crc", W::Rtu, F::Crc, rtu_before, "0103020102384f"},
        {"rtu short", W::Rtu, F::Short, rtu_before, "010302"},
        {"rtu wrong slave", W::Rtu, F::WrongSlave, rtu_before, "02030201027c15"},
        {"rtu duplicate", W::Rtu, F::Duplicate, rtu_before, "0103020102381501030201023815"},
        {"rtu stacked", W::Rtu, F::Stacked, rtu_before, "0103020304b97701030201023815"},
        {"rtu stacked, first reply", W::Rtu, F::Stacked, "", rtu},
        {"tcp as built", W::Mbap, F::None, tcp_before, tcp},
        {"tcp bad protocol id", W::Mbap, F::Crc, tcp_before, "01025a5a00050103020102"},
        {"tcp short", W::Mbap, F::Short, tcp_before, "0102000000"},
        {"tcp wrong unit", W::Mbap, F::WrongSlave, tcp_before, "0102000000050203020102"},
        {"tcp duplicate", W::Mbap, F::Duplicate, tcp_before,
         "01020000000501030201020102000000050103020102"},
        {"tcp stacked", W::Mbap, F::Stacked, tcp_before,
         "01010000000501030203040102000000050103020102"},
    };
    for (const Case& c : cases) {
        const char* adu = c.framing == W::Rtu ? rtu : tcp;
        EXPECT_EQ(sim::to_hex(sim::on_wire(hex(adu), c.fault, hex(c.previous), c.framing)), c.wire)
            << c.name;
    }
}

TEST(Faults, EveryKindIsKnownByName) {
    std::set<sim::Fault> kinds;
    for (const sim::FaultKind& k : sim::kFaultKinds) {
        sim::Fault parsed = sim::Fault::None;
        EXPECT_TRUE(sim::parse_fault(k.name, parsed)) << k.name;
        EXPECT_EQ(parsed, k.kind) << k.name;
        kinds.insert(k.kind);
    }
    // Equal sizes mean that no fault is listed twice under different names.
    EXPECT_EQ(kinds.size(), sim::kFaultKinds.size());
    EXPECT_EQ(kinds.count(sim::Fault::None), 0u);
    sim::Fault unused;
    EXPECT_FALSE(sim::parse_fault("none", unused));
}

// Requests taken off a Modbus TCP stream, as RTU frames for the slave.
TEST(Mbap, TakesWholeRequestsOffTheStream) {
    const std::string read = "000700000006010310000002";  // transaction 7: read 0x1000 x2
    struct Case {
        const char* name;
        std::string stream;
        bool ok;
        std::vector<std::string> requests;  // transaction (4 hex digits), then the RTU frame
        size_t left;                        // bytes kept for the next read
    };
    // An incomplete request stays in the stream: 16 digits of a second one leave 8 bytes. A
    // foreign protocol id is skipped by its length, and the request behind it is still found. A
    // length of 0 or 255 cannot be a Modbus frame (at most 254, the unit and a 253-byte PDU), so
    // it fails at once instead of waiting for more bytes.
    const Case cases[] = {
        {"one request", read, true, {"0007010310000002c0cb"}, 0},
        {"two at once", read + read, true, {"0007010310000002c0cb", "0007010310000002c0cb"}, 0},
        {"header only", read.substr(0, 12), true, {}, 6},
        {"one and a part", read + read.substr(0, 16), true, {"0007010310000002c0cb"}, 8},
        {"another protocol", "000700010006010310000002" + read, true, {"0007010310000002c0cb"}, 0},
        {"length 0", "000700000000", false, {}, 6},
        {"length beyond an ADU", "0007000000ff01", false, {}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Frame stream = hex(c.stream);
        std::vector<sim::MbapRequest> got;
        // The stream is shortened in place, so its size afterwards is what waits for the next
        // read.
        EXPECT_EQ(sim::take_mbap(stream, got), c.ok);
        std::vector<std::string> texts;
        for (const sim::MbapRequest& r : got) {
            char t[8];
            std::snprintf(t, sizeof t, "%04x", r.transaction);
            texts.push_back(t + sim::to_hex(r.rtu));
        }
        EXPECT_EQ(texts, c.requests);
        EXPECT_EQ(stream.size(), c.left);
    }
    // The way back: the two CRC bytes are dropped and the header's length counts the 5 bytes left,
    // unit included.
    EXPECT_EQ(sim::to_hex(sim::mbap_reply(0x0102, hex("01030201023815"))),
              "0102000000050103020102");
}

// The map holds exactly the 51 registers of the six reads of a cycle.
TEST(RegisterMap, CoversTheSixReadBlocks) {
    std::set<int> want;
    // The blocks are 2-5, 4096-4108, 4109-4124, 4125, 4131 and 8192-8207. Equality also keeps the
    // gap 4126-4130 unmapped.
    for (auto [first, count] :
         {std::pair{2, 4}, {4096, 13}, {4109, 16}, {4125, 1}, {4131, 1}, {8192, 16}})
        for (int i = 0; i < count; ++i) want.insert(first + i);
    const auto got = sim::mapped_addresses();
    EXPECT_EQ(std::set<int>(got.begin(), got.end()), want);
    // Word order matters only for a value spread over two registers, so HighFirst must go with
    // width 2 and with no other width.
    for (const sim::MeterRegister& r : sim::kMeterRegisters)
        EXPECT_EQ(r.order == sim::WordOrder::HighFirst, r.width == 2) << r.name;
}
}  // namespace
