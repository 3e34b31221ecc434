/*
 * Checks the JSON value report that a device builds from its record and hands out as text (request
 * 801) or as the address of the live object (request 803). Most tests load registers into the
 * scripted bus, run a cycle that copies them to the record and sets last_update, then ask for the
 * report. Either request rebuilds it when last_update differs from the time of the last build, so
 * tests that edit the record directly must also move last_update. Expected numbers sit in tables
 * and are compared exactly, which fixes the single-precision arithmetic as well as the scale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "control/json_compat.h"
#include "support/plugin_fixture.h"

namespace {
namespace pt = boost::posix_time;

// The length that request 803 reports, kept as an int because the request's lengths are ints.
const int kPtr = static_cast<int>(sizeof(Json::Value*));

// A parse failure is recorded without stopping the test, and the text is added to the message.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, v)) << text;
    return v;
}

// The output buffer is the pointer variable itself, into which the request copies the report's
// address. The device keeps ownership, and like 801 this request may rebuild the report first.
const Json::Value* report_address(MeterRig& rig) {
    const Json::Value* p = nullptr;
    const auto a = rig.ask(803, nullptr, 0, &p, sizeof p);
    EXPECT_EQ(a.result, 0);
    return p;
}

// Forces the next request to rebuild, as a completed cycle would.
void next_second(MeterRig& rig) { rig.dev->last_update += pt::seconds(1); }

// The report keys in the order they are assigned.
const char* const kKeys[] = {
    "PT",
    "CT",
    "A相电压",
    "B相电压",
    "C相电压",
    "平均相电压",
    "AB线电压",
    "BC线电压",
    "CA线电压",
    "平均线电压",
    "A相电流",
    "B相电流",
    "C相电流",
    "平均电流",
    "零线电流",
    "A相有功功率",
    "B相有功功率",
    "C相有功功率",
    "总有功功率",
    "A相无功功率",
    "B相无功功率",
    "C相无功功率",
    "总无功功率",
    "A相视在功率",
    "B相视在功率",
    "C相视在功率",
    "总视在功率",
    "A相功率因数",
    "B相功率因数",
    "C相功率因数",
    "总功率因数",
    "频率",
    "A相相角",
    "B相相角",
    "C相相角",
    "A相正向有功电能",
    "B相正向有功电能",
    "C相正向有功电能",
    "正向有功总电能",
    "A相正向无功电能",
    "B相正向无功电能",
    "C相正向无功电能",
    "正向无功总电能",
    "更新时间",
};
// The table holds the 39 entries of kValues plus PT, CT, the phase B and C angles and the update
// time. ZeroRecordGivesZeroEverywhere expects the same total in the parsed report.
static_assert(sizeof kKeys / sizeof kKeys[0] == 44, "44 members");

struct ValueCase {
    const char* key;
    // The first register of the value; a wide one also uses the next, which is why the energy
    // addresses go up in twos.
    int reg;
    // Wide enough for unsigned readings such as 65535 as well as signed 32-bit ones such as
    // -2147483648.
    long long raw;
    bool wide;  // two registers, high word first
    // Volts are raw / 100, so 501 gives 5.01, which as a float widened to double is
    // 5.010000228881836. Currents and powers are scaled by CT / 1000, so 123 gives 2.46 with CT
    // 20, and energies by CT / 10000, so 70000 gives 140.
    double expected;
};

// With PT 10 and CT 20. Every real is the single-precision result widened.
const ValueCase kValues[] = {
    {"A相电压", 4096, 501, false, 5.010000228881836},
    {"B相电压", 4097, 500, false, 5.0},
    {"C相电压", 4098, 1, false, 0.009999999776482582},
    {"平均相电压", 4099, 22050, false, 220.5},
    {"AB线电压", 4100, 38200, false, 382.0},
    {"BC线电压", 4101, 65535, false, 655.3499755859375},
    {"CA线电压", 4102, 0, false, 0.0},
    {"平均线电压", 4103, 12345, false, 123.44999694824219},
    {"A相电流", 4104, 123, false, 2.4600000381469727},
    {"B相电流", 4105, 65535, false, 1310.699951171875},
    {"C相电流", 4106, 1, false, 0.019999999552965164},
    {"平均电流", 4107, 1000, false, 20.0},
    {"零线电流", 4108, 7, false, 0.14000000059604645},
    {"A相有功功率", 4109, -100, false, -2.0},
    {"B相有功功率", 4110, 32767, false, 655.3400268554688},
    {"C相有功功率", 4111, -32768, false, -655.3599853515625},
    {"总有功功率", 4112, 12345, false, 246.89999389648438},
    {"A相无功功率", 4113, -1, false, -0.019999999552965164},
    {"B相无功功率", 4114, 250, false, 5.0},
    {"C相无功功率", 4115, -250, false, -5.0},
    {"总无功功率", 4116, 4321, false, 86.41999816894531},
    {"A相视在功率", 4117, -4321, false, -86.41999816894531},
    {"B相视在功率", 4118, 9876, false, 197.52000427246094},
    {"C相视在功率", 4119, -9876, false, -197.52000427246094},
    {"总视在功率", 4120, 30000, false, 600.0},
    {"A相功率因数", 4121, -1000, false, -1.0},
    {"B相功率因数", 4122, 999, false, 0.9990000128746033},
    {"C相功率因数", 4123, -1, false, -0.0010000000474974513},
    {"总功率因数", 4124, 1000, false, 1.0},
    {"频率", 4125, 5002, false, 50.02000045776367},
    {"A相相角", 4131, 1205, false, 120.5},
    // 16777217 loses its lowest bit before the division.
    {"A相正向有功电能", 8192, 16777217, true, 33554.4296875},
    {"B相正向有功电能", 8194, 123456, true, 246.91200256347656},
    {"C相正向有功电能", 8196, -50000, true, -100.0},
    {"正向有功总电能", 8198, 2147483647, true, 4294967.0},
    {"A相正向无功电能", 8200, 70000, true, 140.0},
    {"B相正向无功电能", 8202, -2147483647LL - 1, true, -4294967.0},
    {"C相正向无功电能", 8204, 1, true, 0.001999999862164259},
    {"正向无功总电能", 8206, 99999999, true, 200000.0},
};

// The casts keep the low bits of a negative number, so -100 goes on the bus as 65436, the form in
// which a signed register arrives.
void set(ScriptedTransport& bus, int reg, long long raw, bool wide) {
    if (wide)
        bus.set32(reg, static_cast<int32_t>(raw));
    else
        bus.registers[reg] = static_cast<uint16_t>(raw);
}

// The raw ratios are ten thousand times the reported ones: 100000 gives PT 10 and 200000 gives CT
// 20.
void fill_examples(ScriptedTransport& bus) {
    bus.set32(2, 100000);
    bus.set32(4, 200000);
    for (const ValueCase& c : kValues) set(bus, c.reg, c.raw, c.wide);
}
}  // namespace

TEST(ValueReport, NullUntilTheFirstBuild) {
    MeterRig rig;
    char out[16];
    // The filler shows where writing stops: the five bytes of "null" and its newline are followed
    // by an untouched x, so no terminator is added.
    std::memset(out, 'x', sizeof out);
    const auto a = rig.ask(801, nullptr, 0, out, sizeof out);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.used, 5);
    EXPECT_EQ(std::string(out, 6), "null\nx");
    // The address is valid before anything has been built; it then points to a null value.
    EXPECT_EQ(report_address(rig), &rig.dev->report);
    EXPECT_TRUE(rig.dev->report.isNull());
}

TEST(ValueReport, ValuesFollowTheRecordArithmetic) {
    MeterRig rig;
    fill_examples(*rig.bus);
    rig.cycle();
    const Json::Value r = parse(rig.report_text());
    EXPECT_TRUE(r["PT"].isInt());
    EXPECT_EQ(r["PT"].asInt(), 10);
    EXPECT_TRUE(r["CT"].isInt());
    EXPECT_EQ(r["CT"].asInt(), 20);
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(r[c.key].isDouble());
        // Exact equality is intended. The writer prints enough digits for a double to survive the
        // round trip, so a difference comes from the arithmetic.
        EXPECT_EQ(r[c.key].asDouble(), c.expected);
    }
    // The record holds no phase B or C angle; the bytes after angle_a are
    // the energies, which are far from zero here.
    EXPECT_EQ(r["B相相角"].asDouble(), 0.0);
    EXPECT_EQ(r["C相相角"].asDouble(), 0.0);
    EXPECT_TRUE(r["B相相角"].isDouble());
    EXPECT_TRUE(r["C相相角"].isDouble());
}

namespace {
// One pair of ratios with one current, one power and one energy, enough to see how CT scales each
// kind of value.
struct RatioCase {
    const char* name;
    // The raw ratio and the whole number expected from it. Division by 10000 cuts toward zero:
    // 99999 gives 9, 9999 gives 0 and -155000 gives -15.
    int32_t pt_raw, pt;
    int32_t ct_raw, ct;
    uint16_t ia;
    // With CT 3 a reading of 1 must give 0.0029999997932463884, one float step below the float
    // nearest 0.003, so reordering the operations can fail this test even if the formula is equal
    // on paper.
    double ia_value;
    int16_t pa;
    double pa_value;
    int32_t ep;
    double ep_value;
};

const RatioCase kRatios[] = {
    {"whole ratios", 100000, 10, 200000, 20, 123, 2.4600000381469727, -100, -2.0, 16777217,
     33554.4296875},
    {"fractions dropped", 99999, 9, 25000, 2, 1000, 2.0, -1000, -2.0, 70000, 14.0},
    {"divisor formed first", 0, 0, 30000, 3, 1, 0.0029999997932463884, -1, -0.0029999997932463884,
     16777217, 5033.16455078125},
    {"ratio below one", 155000, 15, 9999, 0, 123, 0.0, -100, 0.0, 70000, 0.0},
    {"negative ratios", -155000, -15, -200000, -20, 123, -2.4600000381469727, -100, 2.0, 70000,
     -140.0},
    {"largest ratio", INT32_MAX, 214748, INT32_MAX, 214748, 65535, 14073510.0, -32768, -7036862.5,
     INT32_MAX, 46116782080.0},
};
}  // namespace

// A CT of 0 must give plain zeros and a negative CT flips the signs: -100 with CT -20 gives 2.0.
// PT is reported but scales none of the values checked here.
TEST(ValueReport, RatiosAreWholeAndScaleCurrentsPowersAndEnergies) {
    for (const RatioCase& c : kRatios) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        rig.bus->set32(2, c.pt_raw);
        rig.bus->set32(4, c.ct_raw);
        rig.bus->registers[4104] = c.ia;
        rig.bus->registers[4109] = static_cast<uint16_t>(c.pa);
        rig.bus->set32(8192, c.ep);
        rig.bus->registers[4096] = 22050;  // volts are not scaled by PT
        rig.cycle();
        const Json::Value r = parse(rig.report_text());
        // Json values are equal only if their types match too, so this also requires the ratios to
        // be integers.
        EXPECT_EQ(r["PT"], Json::Value(c.pt));
        EXPECT_EQ(r["CT"], Json::Value(c.ct));
        EXPECT_EQ(r["A相电流"].asDouble(), c.ia_value);
        EXPECT_EQ(r["A相有功功率"].asDouble(), c.pa_value);
        EXPECT_EQ(r["A相正向有功电能"].asDouble(), c.ep_value);
        EXPECT_EQ(r["A相电压"].asDouble(), 220.5);
    }
}

// No registers are filled, so both ratios are 0. The scaled values must still come out as numbers,
// because an infinite or undefined result would not compare equal to zero.
TEST(ValueReport, ZeroRecordGivesZeroEverywhere) {
    MeterRig rig;
    rig.cycle();
    const Json::Value r = parse(rig.report_text());
    ASSERT_EQ(r.size(), 44u);
    for (const char* key : kKeys) {
        SCOPED_TRACE(key);
        if (std::string(key) == "更新时间") continue;
        EXPECT_TRUE(r[key].isNumeric());
        EXPECT_EQ(r[key].asDouble(), 0.0);
    }
    EXPECT_TRUE(r["PT"].isInt());
    EXPECT_TRUE(r["CT"].isInt());
}

TEST(ValueReport, TextIsOneLineInKeyByteOrder) {
    MeterRig rig;
    fill_examples(*rig.bus);
    rig.cycle();
    const std::string text = rig.report_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    const Json::Value r = parse(text);
    ASSERT_TRUE(r.isObject());
    std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    // Sorting std::string compares bytes, the order in which a Json object keeps its members.
    std::sort(keys.begin(), keys.end());  // byte order
    EXPECT_EQ(r.getMemberNames(), keys);
    // The text starts with a brace, so even the first key lies beyond position 0 and the strict
    // comparison holds.
    size_t last = 0;
    for (const std::string& key : keys) {
        // Writing the key with the same writer gives it the same quoting and escaping as in the
        // report. Its final newline is then replaced by the colon that follows a member name.
        std::string quoted = Json::FastWriter().write(Json::Value(key));
        quoted.back() = ':';
        const size_t at = text.find(quoted);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    for (const char* key : kKeys) {
        const std::string k = key;
        if (k == "PT" || k == "CT")
            EXPECT_TRUE(r[k].isInt()) << k;
        else if (k == "更新时间")
            EXPECT_TRUE(r[k].isString()) << k;
        else
            EXPECT_TRUE(r[k].isDouble()) << k;
    }
    // The time text contains a space of its own, so it is removed before checking that the writer
    // puts no spaces between tokens.
    std::string outside = text;
    const std::string stamp = '"' + r["更新时间"].asString() + '"';
    outside.erase(outside.find(stamp), stamp.size());
    EXPECT_EQ(outside.find(' '), std::string::npos);

    // 803 hands out the very object that 801 writes.
    EXPECT_EQ(*report_address(rig), r);
}

namespace {
struct StampCase {
    ttime t;
    const char* text;
};

// The last cases are not real dates. They show that the fields are printed as plain numbers up to
// their largest values, without being checked or converted through a calendar type.
const StampCase kStamps[] = {
    {{2024, 1, 2, 3, 4, 5}, "2024-1-2 3:4:5"},
    {{2021, 3, 5, 7, 4, 9}, "2021-3-5 7:4:9"},
    {{2024, 12, 31, 23, 59, 58}, "2024-12-31 23:59:58"},
    {{0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"},
    {{65535, 255, 255, 255, 255, 255}, "65535-255-255 255:255:255"},
    {{10000, 10, 10, 10, 10, 10}, "10000-10-10 10:10:10"},
};

// A locale that groups thousands, as a host process might set globally.
struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The character with value 3 asks for groups of three digits, so a stream using this locale
    // would print 2024 as 2,024.
    std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST(ValueReport, UpdateTimeTextHasNoPadding) {
    // Installing the new global locale returns the old one, kept for restoring. The new locale
    // owns the facet and deletes it.
    const std::locale saved =
        std::locale::global(std::locale(std::locale::classic(), new Grouping));
    for (const StampCase& c : kStamps) {
        SCOPED_TRACE(c.text);
        MeterRig rig;
        rig.cycle();
        // Overwrites the stamp in the record after the cycle has set it. This does not touch
        // last_update, so the next line has to move that separately.
        std::memcpy(&rig.dev->record.update_time, &c.t, sizeof c.t);
        next_second(rig);
        EXPECT_EQ(parse(rig.report_text())["更新时间"].asString(), c.text);
    }
    // The checks in the loop do not leave the test on failure, so a failing case still reaches
    // this line and later tests get their usual locale.
    std::locale::global(saved);
}

TEST(ValueReport, RebuiltOnlyWhenLastUpdateMoves) {
    MeterRig rig;
    fill_examples(*rig.bus);
    rig.cycle();
    const std::string built = rig.report_text();

    // A new cycle gets as far as the voltages.
    rig.bus->registers[4096] = 22050;
    // The two exchanges below finish the ratios and the voltage block. The record then holds the
    // new voltage, but last_update moves only on completion, so the report must stay as it was.
    rig.dev->RefreshStatus();
    rig.dev->link().service(*rig.dev);
    rig.dev->link().service(*rig.dev);
    ASSERT_EQ(rig.dev->record.ua, 22050);
    EXPECT_EQ(rig.report_text(), built);
    EXPECT_EQ(rig.report_text(), built);
    EXPECT_EQ((*report_address(rig))["A相电压"].asDouble(), 5.010000228881836);

    next_second(rig);
    const std::string rebuilt = rig.report_text();
    EXPECT_NE(rebuilt, built);
    EXPECT_EQ(parse(rebuilt)["A相电压"].asDouble(), 220.5);

    // Any move counts, also back.
    rig.dev->record.ua = 500;
    // This returns last_update to the time of the first build. A rebuild is still due, because the
    // time is compared with that of the latest build and any difference counts, not just a later
    // time.
    rig.dev->last_update -= pt::seconds(1);
    EXPECT_EQ(parse(rig.report_text())["A相电压"].asDouble(), 5.0);
}

// The text of one report is kept; a rebuild, and a change made through the
// 803 address, both show in the next text.
TEST(ValueReport, KeptTextFollowsRebuildsAndChangesThroughTheAddress) {
    MeterRig rig;
    fill_examples(*rig.bus);
    rig.cycle();
    // Cycle times are whole seconds, so a second cycle could get the same time as the first.
    // Building the report with an earlier time makes sure that the next cycle counts as a move.
    rig.dev->last_update -= pt::seconds(1);  // as if built a second earlier
    const std::string built = rig.report_text();
    EXPECT_EQ(rig.report_text(), built);

    rig.bus->registers[4096] = 22050;
    rig.cycle();  // completes in a later second than the report's
    const std::string rebuilt = rig.report_text();
    EXPECT_EQ(parse(rebuilt)["A相电压"].asDouble(), 220.5);
    EXPECT_EQ(rig.report_text(), rebuilt);

    // The helper returns a pointer to const, but the host receives a plain address and can write
    // through it, which is what this imitates.
    auto* address = const_cast<Json::Value*>(report_address(rig));
    for (double v : {1.5, 2.5}) {
        (*address)["A相电压"] = v;
        // last_update has not moved, so the object is not rebuilt and the change survives. The
        // kept text must still be written anew, and the second value shows that this works
        // repeatedly.
        const std::string changed = rig.report_text();
        EXPECT_EQ(parse(changed)["A相电压"].asDouble(), v);
        EXPECT_EQ(changed, Json::FastWriter().write(*address));
    }
}

// Times have a resolution of one second, so a cycle that completes in the second of the last build
// leaves the report unchanged, even though the record has new values.
TEST(ValueReport, CycleWithinTheSameSecondDoesNotRebuild) {
    MeterRig rig;
    // Each attempt uses a new voltage, so the record check below proves that this attempt's cycle
    // stored its own reading.
    for (uint16_t ua = 1;; ++ua) {
        const pt::ptime now = pt::second_clock::local_time();
        rig.dev->last_update = now;
        const std::string built = rig.report_text();  // built from this second
        rig.bus->registers[4096] = ua;
        rig.cycle();
        const std::string after = rig.report_text();
        // If the clock moved on during the attempt, the cycle may have received a later time and a
        // rebuild would be correct, so the attempt is dropped and repeated.
        if (pt::second_clock::local_time() != now) continue;
        ASSERT_EQ(rig.dev->record.ua, ua);
        EXPECT_EQ(after, built);
        break;
    }
}

// The rebuild comes before the size check. A refused request therefore fixes the report's content
// at that moment, and a later request with enough room returns those values.
TEST(ValueReport, TooSmallBufferStillBringsTheReportUpToDate) {
    MeterRig rig;
    rig.cycle();
    rig.dev->record.ua = 501;
    next_second(rig);
    int used = 0;
    EXPECT_EQ(rig.dev->DeviceIoControl(801, nullptr, 0, nullptr, 0, used), -1);
    // Changes the record without moving last_update. Seeing 5.01 below instead of 5.0 proves that
    // the refused request had already rebuilt the report.
    rig.dev->record.ua = 500;  // no completed cycle since
    EXPECT_EQ(parse(rig.report_text())["A相电压"].asDouble(), 5.010000228881836);

    rig.dev->record.ua = 1;
    next_second(rig);
    EXPECT_EQ(rig.dev->DeviceIoControl(803, nullptr, 0, nullptr, -1, used), -1);
    // The needed length is reported on failure too, so a caller can ask again with a large enough
    // buffer.
    EXPECT_EQ(used, kPtr);
    rig.dev->record.ua = 500;
    EXPECT_EQ(parse(rig.report_text())["A相电压"].asDouble(), 0.009999999776482582);
}

TEST(ValueReport, TextNeedsRoomForEveryByte) {
    MeterRig rig;
    fill_examples(*rig.bus);
    rig.cycle();
    const std::string text = rig.report_text();
    // The length includes the final newline but no terminator, so a buffer of exactly this size is
    // enough.
    const int len = static_cast<int>(text.size());
    struct {
        int out_len;
        int result;
    } cases[] = {{len, 0}, {len + 1, 0}, {len - 1, -1}, {1, -1}, {0, -1}, {-1, -1}, {INT_MIN, -1}};
    // Zero and negative lengths must be refused like any length that is too small. Read as
    // unsigned, a negative one would look like a huge buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_len);
        // The buffer is always larger than the text, whatever length is passed, so a write past
        // the stated length lands in the filler and is noticed.
        std::vector<char> out(text.size() + 8, '#');
        const auto a = rig.ask(801, nullptr, 0, out.data(), c.out_len);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.used, len);
        // On success the eight spare bytes stay untouched; on refusal the whole buffer does, so
        // there is no partial text.
        const std::string expected =
            c.result == 0 ? text + std::string(8, '#') : std::string(out.size(), '#');
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    }
}

TEST(ValueReport, AddressNeedsRoomForAWholePointer) {
    MeterRig rig;
    rig.cycle();
    struct {
        int out_len;
        int result;
    } cases[] = {{kPtr, 0}, {kPtr + 4, 0}, {kPtr - 1, -1}, {3, -1}, {0, -1}, {-1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_len);
        // Eight spare bytes after the pointer show that a larger stated length does not lead to
        // more being written.
        std::vector<unsigned char> out(sizeof(void*) + 8, 0xAA);
        const auto a = rig.ask(803, nullptr, 0, out.data(), c.out_len);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.used, kPtr);
        std::vector<unsigned char> expected(out.size(), 0xAA);
        if (c.result == 0) {
            const Json::Value* p = &rig.dev->report;
            // The expected bytes are the pointer's own representation, so the test does not depend
            // on pointer size or byte order.
            std::memcpy(expected.data(), &p, sizeof p);
        }
        EXPECT_EQ(out, expected);
    }
}
