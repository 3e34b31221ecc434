/*
 * Checks the two register write requests, 206 for one register and 210 for several, from the
 * request body to the outcome read back through 802. A request is first accepted by ask, then
 * exchanged by drain, and the reply is compared with write_expected to settle write_result. The
 * outcome is 1 when the reply confirms the write, 3 when it does not, and -1 while nothing is
 * settled. The tests also cover how writes interrupt a reading cycle and how malformed bodies
 * leave that cycle running.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/plugin_fixture.h"

namespace {
// Starts from 0, which no test expects as an outcome, so a request that failed to fill v would
// show up.
int read_back(MeterRig& rig) {
    int v = 0;
    rig.ask(802, nullptr, 0, &v, sizeof v);
    return v;
}

const auto one = ModbusRequest::WriteOne;
const auto many = ModbusRequest::WriteMany;
const std::optional<ModbusReply> kEcho;  // the bus echoes what it got
std::optional<ModbusReply> reply(std::vector<uint16_t> w) { return ModbusReply::ok(std::move(w)); }

struct WriteCase {
    const char* name;
    int code;
    std::string body;
    // Bytes passed to the device, which may be fewer than body holds.
    int in_len;
    std::optional<ModbusReply> echo;
    ModbusRequest sent;
    int outcome;
};

const std::string kOne = request_words({0x10, 0x01});
const std::string kFour = request_words({40, 1, 2, 3, 4});
const std::vector<uint16_t> k1234 = {1, 2, 3, 4};

// Lengths count bytes, address included. In "many odd length", 9 bytes are a 2-byte address and 7
// of data, giving 3 whole words with the last byte dropped; a reply of {16, 4} is then refused
// because the count is 3. A 206 request uses just its first two words, so 99 is ignored, and its
// reply is judged by the first word: {0x10, 0x01} is refused although 1 was written.
const WriteCase kWriteCases[] = {
    {"one confirmed", 206, kOne, 4, kEcho, {one, 16, 1, {1}}, 1},
    {"one refused", 206, kOne, 4, reply({0}), {one, 16, 1, {1}}, 3},
    {"one echo of word 1", 206, kOne, 4, reply({0x10, 0x01}), {one, 16, 1, {1}}, 3},
    {"one top bit value", 206, request_words({3, 0xFFFF}), 4, kEcho, {one, 3, 1, {0xFFFF}}, 1},
    {"one takes two words", 206, request_words({7, 42, 99}), 6, kEcho, {one, 7, 1, {42}}, 1},
    {"many confirmed", 210, kFour, 10, kEcho, {many, 40, 4, k1234}, 1},
    {"many short count", 210, kFour, 10, reply({16, 3}), {many, 40, 4, k1234}, 3},
    {"many wrong function", 210, kFour, 10, reply({17, 4}), {many, 40, 4, k1234}, 3},
    {"many words swapped", 210, kFour, 10, reply({4, 16}), {many, 40, 4, k1234}, 3},
    {"many odd length", 210, kFour, 9, kEcho, {many, 40, 3, {1, 2, 3}}, 1},
    {"many odd, echo of 4", 210, kFour, 9, reply({16, 4}), {many, 40, 3, {1, 2, 3}}, 3},
    {"many of one", 210, request_words({40, 9}), 4, kEcho, {many, 40, 1, {9}}, 1},
};
}  // namespace

TEST(RegisterWrites, ConfirmedOrRefusedByTheEcho) {
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        fill_meter(*rig.bus);
        const auto before = rig.record_bytes();
        if (c.echo) rig.bus->script.push_back(*c.echo);

        const auto a = rig.ask(c.code, c.body.data(), c.in_len, nullptr, 0);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.used, -7);
        // A single write remembers the value to compare, a multiple write the number of words: 4
        // for kFour, not 1. The 0xFFFF case needs this kept as 65535, not -1.
        EXPECT_EQ(rig.dev->write_expected, c.code == 206 ? c.sent.values[0] : c.sent.count);
        EXPECT_EQ(read_back(rig), -1);  // outstanding

        EXPECT_EQ(rig.drain(), 1);
        ASSERT_EQ(rig.bus->requests.size(), 1u);
        const ModbusRequest& sent = rig.bus->requests[0];
        EXPECT_EQ(sent.kind, c.sent.kind);
        EXPECT_EQ(sent.first, c.sent.first);
        EXPECT_EQ(sent.count, c.sent.count);
        EXPECT_EQ(sent.values, c.sent.values);

        // A refused write is still a properly handled payload; the refusal shows in write_result
        // alone.
        EXPECT_EQ(rig.dev->link().last_payload_result, 0);
        EXPECT_EQ(rig.dev->write_result, c.outcome);
        EXPECT_EQ(read_back(rig), c.outcome);
        EXPECT_EQ(rig.dev->step, c.code);
        EXPECT_EQ(rig.rec.named("OpenPort").size(), 1u);
        EXPECT_EQ(rig.rec.named("Reset").size(), 1u);
        EXPECT_TRUE(rig.rec.named("SendSP").empty());
        EXPECT_EQ(rig.record_bytes(), before);
    }
}

TEST(RegisterWrites, SecondEchoIsComparedAgain) {
    MeterRig rig;
    // The body is a temporary that is gone after this statement, before drain sends the request.
    rig.ask(206, request_words({16, 1}).data(), 4, nullptr, 0);
    rig.drain();
    ASSERT_EQ(rig.dev->write_result, 1);
    rig.dev->tab_reg[0] = 0;
    // Feeds a second reply by hand. The expected value is still 1, so the 0 turns a confirmed
    // outcome into a refused one.
    EXPECT_EQ(rig.dev->process_payload(rig.dev->tab_reg, 1), 0);
    EXPECT_EQ(rig.dev->write_result, 3);
    EXPECT_EQ(rig.dev->step, 206);
}

TEST(RegisterWrites, FailedExchangeLeavesNoOutcome) {
    MeterRig rig;
    rig.bus->script.push_back(ModbusReply::failed("time-out"));
    rig.ask(210, request_words({40, 1, 2}).data(), 6, nullptr, 0);
    rig.drain();
    // Same value as for a write still outstanding, so a reader of 802 cannot tell a failed
    // exchange from a pending one.
    EXPECT_EQ(rig.dev->write_result, -1);
    EXPECT_EQ(read_back(rig), -1);
    EXPECT_EQ(rig.dev->step, 210);
}

TEST(RegisterWrites, WriteAbandonsTheCycleAndTheNextCycleStartsOver) {
    MeterRig rig;
    fill_meter(*rig.bus);
    rig.dev->RefreshStatus();
    rig.dev->link().service(*rig.dev);
    rig.dev->link().service(*rig.dev);  // blocks 11 and 12 in, 13 requested
    rig.ask(206, request_words({16, 5}).data(), 4, nullptr, 0);
    rig.drain();
    // Two reads and the write: the read of block 13 was replaced before it reached the bus.
    ASSERT_EQ(rig.bus->requests.size(), 3u);
    EXPECT_EQ(rig.bus->requests[2].kind, ModbusRequest::WriteOne);
    EXPECT_TRUE(rig.rec.named("SendSP").empty());

    rig.cycle();
    // Six reads of a full cycle follow the three earlier requests, and the first of them begins at
    // register 2 again instead of resuming at block 13.
    ASSERT_EQ(rig.bus->requests.size(), 9u);
    EXPECT_EQ(rig.bus->requests[3].first, 2);
    EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
    EXPECT_EQ(read_back(rig), 1);  // the cycle keeps the outcome
}

namespace {
struct MalformedCase {
    const char* name;
    int code;
    std::string body;
    int in_len;
    bool null_in;
};

// The shortest accepted body is 4 bytes, an address and one word. Three bytes hold just half a
// value, and a length without a body is refused as well.
const MalformedCase kMalformed[] = {
    {"one without body", 206, "", 0, true},
    {"one null body with a length", 206, "", 4, true},
    {"one address only", 206, request_words({16}), 2, false},
    {"one three bytes", 206, request_words({16, 1}), 3, false},
    {"one negative length", 206, request_words({16, 1}), -4, false},
    {"many without body", 210, "", 0, true},
    {"many null body with a length", 210, "", 10, true},
    {"many address only", 210, request_words({40}), 2, false},
    {"many three bytes", 210, request_words({40, 1}), 3, false},
    {"many negative length", 210, request_words({40, 1}), -10, false},
};
}  // namespace

// Refused: nothing sent, port and step untouched; the outcome of an earlier
// confirmed write no longer reads back.
TEST(RegisterWrites, MalformedRequestIsRefusedAndClearsTheOutcome) {
    for (const MalformedCase& c : kMalformed) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        fill_meter(*rig.bus);
        rig.dev->RefreshStatus();
        rig.dev->link().service(*rig.dev);  // block 12 requested
        // Planted values make the two effects distinguishable: the refusal must clear the outcome
        // but leave write_expected at 77.
        rig.dev->write_result = 1;
        rig.dev->write_expected = 77;
        // Drops the calls made while starting the cycle, so that any call recorded later comes
        // from the refused request or the read back.
        rig.rec.clear();
        const int step = rig.dev->step;

        const auto a = rig.ask(c.code, c.null_in ? nullptr : c.body.data(), c.in_len, nullptr, 0);
        EXPECT_EQ(a.result, -1);
        EXPECT_EQ(a.used, -7);
        EXPECT_EQ(rig.dev->step, step);
        EXPECT_EQ(read_back(rig), -1);
        EXPECT_EQ(rig.dev->write_expected, 77);
        EXPECT_TRUE(rig.rec.calls.empty());
        ASSERT_TRUE(rig.dev->link().pending.has_value());
        EXPECT_EQ(rig.dev->link().pending->kind, ModbusRequest::Read);

        rig.drain();  // the cycle goes on to its end
        // One read was served before the refusal and five after it, so the cycle neither restarted
        // nor lost a block.
        EXPECT_EQ(rig.bus->requests.size(), 6u);
        for (const auto& r : rig.bus->requests) EXPECT_EQ(r.kind, ModbusRequest::Read);
        EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
    }
}
