/*
 * Sends control codes to a device stopped in the middle of a polling cycle and compares the
 * result, the device state and the output buffer with tables. Codes that start an operation put
 * their own number into step, set write_result back to -1 and open the port, which ends the cycle
 * in progress. The other codes leave that state alone and answer with a report or the outcome of
 * the last write. Buffers and counters are filled with marker values first, so an unwanted write
 * is noticed as well as a missing one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/plugin_fixture.h"

namespace {
// Byte count expected when the call does not write one. It is negative so that it cannot be
// mistaken for a real count, 0 included.
constexpr int kUntouchedUsed = -7;
// Filling for the output buffer; a byte that differs afterwards was written by the call.
constexpr unsigned char kFill = 0xAA;

// A device in the middle of a polling cycle (reading block 13) whose last
// write was confirmed.
void mid_cycle_after_write(MeterRig& rig) {
    rig.dev->step = 13;
    rig.dev->write_result = 1;
    // Differs from the 1 and the 4 that the two write codes set, so an unchanged value can be
    // recognised.
    rig.dev->write_expected = 77;
    // Discards what was recorded before the control call, so port_opens counts the openings of
    // that call alone.
    rig.rec.clear();
}

int port_opens(const MeterRig& rig) { return static_cast<int>(rig.rec.named("OpenPort").size()); }

// What the output buffer should hold after the call. Bytes outside that content must still be
// kFill.
enum class Out { Untouched, Outcome, Text, Address };

struct CodeCase {
    const char* name;
    int code;
    std::string body;
    bool null_in;
    // The length told to the device, not the real size: the buffer behind it has kBig bytes in
    // each case, so a write past the told length is caught by the fill check.
    int out_len;
    int result;
    // Equal to the code when the code starts an operation, otherwise still 13.
    int step;
    int write_result;
    int used;
    Out out;
    int opens;
    // Whether a request to the meter is left pending. Codes 310 and 320 open the port without
    // sending one.
    bool sends;
};

const int kBig = 4096;
// Size of the answer to code 803, which is a pointer and so depends on the platform.
const int kPtr = static_cast<int>(sizeof(Json::Value*));

// The unlisted codes include the direct neighbours of the handled ones, such as 205, 211, 311 and
// 800, so a range comparison in place of an exact match would fail. The short buffers show that an
// outcome needs four bytes: with 3 the count is 0 and nothing is written, not even a part.
const CodeCase kCodeCases[] = {
    {"write one", 206, request_words({16, 1}), false, 16, 0, 206, -1, kUntouchedUsed,
     Out::Untouched, 1, true},
    {"write many", 210, request_words({32, 1, 2, 3, 4}), false, 16, 0, 210, -1, kUntouchedUsed,
     Out::Untouched, 1, true},
    {"signal query", 310, "{\"signal_id\":\"110200010010\"}", false, 16, 0, 310, -1, kUntouchedUsed,
     Out::Untouched, 1, false},
    {"signal query not json", 310, "signal", false, 16, -1, 310, -1, kUntouchedUsed, Out::Untouched,
     1, false},
    {"open port", 320, "", true, 16, 0, 320, -1, kUntouchedUsed, Out::Untouched, 1, false},
    {"report text", 801, "", true, kBig, 0, 13, 1, 5, Out::Text, 0, false},
    {"report address", 803, "", true, 16, 0, 13, 1, kPtr, Out::Address, 0, false},
    {"unlisted 802", 802, "", true, 4, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted 0", 0, "", true, 16, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted -1", -1, "", true, 16, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted 205", 205, request_words({16, 1}), false, 16, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted 211", 211, request_words({16, 1}), false, 16, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted 311", 311, "{}", false, 16, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted 800", 800, "", true, 16, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted 804", 804, "", true, 16, 0, 13, 1, 4, Out::Outcome, 0, false},
    {"unlisted buffer of 3", 802, "", true, 3, 0, 13, 1, 0, Out::Untouched, 0, false},
    {"unlisted buffer of 0", 802, "", true, 0, 0, 13, 1, 0, Out::Untouched, 0, false},
    {"unlisted negative buffer", 802, "", true, -1, 0, 13, 1, 0, Out::Untouched, 0, false},
};
}  // namespace

TEST(ControlCodes, EachCodeHasExactlyItsEffect) {
    for (const CodeCase& c : kCodeCases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        mid_cycle_after_write(rig);
        std::vector<unsigned char> out(kBig, kFill);
        const auto a = rig.ask(c.code, c.null_in ? nullptr : c.body.data(),
                               static_cast<int>(c.body.size()), out.data(), c.out_len);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.used, c.used);
        EXPECT_EQ(rig.dev->step, c.step);
        EXPECT_EQ(rig.dev->write_result, c.write_result);
        // One value is to be confirmed after 206 and four after 210, matching the words in the
        // requests. Other codes leave the 77 from the setup.
        EXPECT_EQ(rig.dev->write_expected, c.code == 206 ? 1 : c.code == 210 ? 4 : 77);
        EXPECT_EQ(port_opens(rig), c.opens);
        EXPECT_EQ(rig.dev->link().pending.has_value(), c.sends);

        size_t written = 0;
        switch (c.out) {
            case Out::Untouched:
                break;
            case Out::Outcome: {
                int v = 0;
                std::memcpy(&v, out.data(), 4);
                EXPECT_EQ(v, 1);
                written = 4;
                break;
            }
            case Out::Text:
                // The text of an empty report, five characters with the line break. No terminating
                // zero follows: the sixth byte must still be kFill.
                EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "null\n");
                written = 5;
                break;
            case Out::Address: {
                const Json::Value* p = nullptr;
                std::memcpy(&p, out.data(), sizeof p);
                // The caller gets the address of the device's own member, not a copy, so it is
                // valid no longer than the device.
                EXPECT_EQ(p, &rig.dev->report);
                written = sizeof p;
                break;
            }
        }
        for (size_t i = written; i < out.size(); ++i)
            ASSERT_EQ(out[i], kFill) << "byte " << i << " written";
    }
}

TEST(ControlCodes, ReadBackBeforeAnyWriteIsMinusOne) {
    MeterRig rig;
    // Starts at zero so that the four 0xFF bytes, the integer -1, must come from the call.
    unsigned char out[4] = {0, 0, 0, 0};
    const auto a = rig.ask(802, nullptr, 0, out, 4);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.used, 4);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
              (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF}));
}

namespace {
// Kept away from -1, which a row needs as a real negative length.
constexpr int kWhole = -1000;  // in_len: the whole body

struct QueryCase {
    const char* name;
    std::string body;
    int in_len;  // bytes handed over, or kWhole
    bool null_in;
    int result;
};

// Comments before the object and a top-level null are accepted, while arrays, numbers and strings
// are refused although they are valid JSON. The length decides what is read: "{}garbage" passes
// with 2 bytes, and a good body cut to 5 fails.
const QueryCase kQueryCases[] = {
    {"empty object", "{}", kWhole, false, 0},
    {"with signal id", "{\"signal_id\":\"110200010010\"}", kWhole, false, 0},
    {"signal id of any type", "{\"signal_id\":[1,2]}", kWhole, false, 0},
    {"comment line first", "// query\n{\"signal_id\":1}", kWhole, false, 0},
    {"block comment first", "/* q */ {}", kWhole, false, 0},
    {"top-level null", "null", kWhole, false, 0},
    {"only the given bytes", "{}garbage", 2, false, 0},
    {"cut short by the length", "{\"signal_id\":1}", 5, false, -1},
    {"empty body", "", 0, false, -1},
    {"no body at all", "", 0, true, -1},
    {"not json", "signal_id", kWhole, false, -1},
    {"unterminated", "{\"signal_id\":", kWhole, false, -1},
    {"array", "[1,2]", kWhole, false, -1},
    {"number", "5", kWhole, false, -1},
    {"string", "\"110200010010\"", kWhole, false, -1},
    {"null body with a length", "", 8, true, -1},
    {"negative length", "{}", -1, false, -1},
};
}  // namespace

TEST(ControlCodes, SignalQueryParsesItsBody) {
    for (const QueryCase& c : kQueryCases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        mid_cycle_after_write(rig);
        const int len = c.in_len == kWhole ? static_cast<int>(c.body.size()) : c.in_len;
        // No row expects 99, so a call that throws cannot leave a matching result behind.
        MeterRig::Answer a{99, 0};
        EXPECT_NO_THROW(a = rig.ask(310, c.null_in ? nullptr : c.body.data(), len, nullptr, 0));
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.used, kUntouchedUsed);
        // These hold for refused bodies too: the state changes and the port is opened whatever the
        // parser says.
        EXPECT_EQ(rig.dev->step, 310);
        EXPECT_EQ(rig.dev->write_result, -1);
        EXPECT_EQ(port_opens(rig), 1);
    }
}

// Interrupts a cycle after its first block and checks that the late reply is ignored and that the
// next cycle starts from the beginning.
TEST(ControlCodes, OpenPortAbandonsTheCycleInProgress) {
    MeterRig rig;
    fill_meter(*rig.bus);
    rig.dev->RefreshStatus();
    rig.dev->link().service(*rig.dev);  // block 11 in, block 12 requested
    EXPECT_EQ(rig.ask(320, nullptr, 0, nullptr, 0).result, 0);
    rig.drain();  // the reply to block 12 is dropped
    // Dropping the reply must not trigger the request for a following block, so the count stays at
    // the two already sent.
    EXPECT_EQ(rig.bus->requests.size(), 2u);
    EXPECT_EQ(rig.dev->step, 320);
    EXPECT_TRUE(rig.rec.named("SendSP").empty());

    rig.cycle();
    // A complete cycle takes six requests, which with the two of the abandoned one makes eight.
    // Index 2 is therefore the first request of the new cycle.
    ASSERT_EQ(rig.bus->requests.size(), 8u);
    EXPECT_EQ(rig.bus->requests[2].first, 2);
    EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
}
