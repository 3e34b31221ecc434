// Alarm reports of completed cycles: one CheckThresholdBool per configured
// signal, in the meter's fixed order, with the host maps filled on lookup.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

#include "unit/alarm_rig.h"

namespace {

// One row of the fixed evaluation order. The position in kSignals matters as much as the content:
// tests walk the array to build expected maps, and the fixture treats index 27, the last row, as
// the one without a threshold.
struct Signal {
    // Key of the signal in both host maps, signal_config and signal_thresholds. It also stands in
    // the second and third place of a report, where report() writes it twice.
    const char* id;
    // Alarm text as the host receives it. It does not identify a row: 110200250010 and
    // 110200270010 carry the same text, so tests look signals up by id.
    const char* text;
};

// The signals in evaluation order, as the host sees them.
const Signal kSignals[28] = {
    {"110200010010", "001#低压配电屏A相电压过高"},
    {"110200020010", "001#低压配电屏A相电压过低"},
    {"110200030010", "001#低压配电屏A相电压超高"},
    {"110200040010", "001#低压配电屏A相电压超低"},
    {"110200060010", "001#低压配电屏B相电压过高"},
    {"110200070010", "001#低压配电屏B相电压过低"},
    {"110200080010", "001#低压配电屏B相电压超高"},
    {"110200090010", "001#低压配电屏B相电压超低"},
    {"110200110010", "001#低压配电屏C相电压过高"},
    {"110200120010", "001#低压配电屏C相电压过低"},
    {"110200130010", "001#低压配电屏C相电压超高"},
    {"110200140010", "001#低压配电屏C相电压超低"},
    {"110200240010", "001#低压配电屏线电压Uab过高"},
    {"110200250010", "001#低压配电屏线电压Uab过低"},
    {"110200260010", "001#低压配电屏线电压Uab超高"},
    {"110200270010", "001#低压配电屏线电压Uab过低"},
    {"110200290010", "001#低压配电屏线电压Ubc过高"},
    {"110200300010", "001#低压配电屏线电压Ubc过低"},
    {"110200310010", "001#低压配电屏线电压Ubc超高"},
    {"110200320010", "001#低压配电屏线电压Ubc过低"},
    {"110200340010", "001#低压配电屏线电压Uca过高"},
    {"110200350010", "001#低压配电屏线电压Uca过低"},
    {"110200360010", "001#低压配电屏线电压Uca超高"},
    {"110200370010", "001#低压配电屏线电压Uca过低"},
    {"110200160010", "001#低压配电屏相电流Ia过大"},
    {"110200180010", "001#低压配电屏相电流Ib过大"},
    {"110200200010", "001#低压配电屏相电流Ic过大"},
    {"120200220010", "001#交流输入停电告警"},
};
// Id of the last row. It is named because it follows other rules: its limit is fixed, its value
// text holds three voltages, and a lookup leaves no entry in signal_thresholds.
const char* const kPowerFailure = "120200220010";

// One configured signal on one register map; the expected report names the
// signal and its configuration entry.
struct RowCase {
    // Becomes the suffix of the generated test name, so it must be unique among the rows and hold
    // nothing but letters and digits, or underscores.
    const char* name;
    // Pairs of register number and raw count. Registers left out read as 0, which is why
    // PowerAllZero with an empty list expects UA:0 UB:0 UC:0.
    std::vector<std::pair<int, uint16_t>> regs;
    // The fraction of the ratio is dropped before the multiplication. With 25000 the ratio 2.5
    // becomes 2, so 1234 counts give 1234 x 2 / 1000 = 2.468 and not 3.085. Negative values go
    // toward zero too: -25000 becomes -2.
    int32_t ct;                      // ratio x 10000
    // An absent entry compares like 0 but differs in its effect: the check then creates a zero
    // entry in the host's map, which the test looks for afterwards. That is why absence is kept
    // apart from 0.0f.
    std::optional<float> threshold;  // none: the host has no entry
    // Serves as input as well as expectation. The test takes the configuration value from argument
    // 0 and the signal id from argument 1, so a row cannot configure one signal and expect
    // another.
    Report expected;
};
// Short name for an absent threshold, to keep the table columns narrow.
constexpr std::nullopt_t kNone = std::nullopt;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RowCase. Without it a failing row would be printed as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const RowCase& c) { return os << c.name; }

// clang-format off
const RowCase kRowCases[] = {
    // Voltages: register / 100 in single precision, strict comparisons.
    {"UpperOneCountAbove", {{reg::kUa, 501}}, 0, 5.0f,
     report("1", "110200010010", "001#低压配电屏A相电压过高", "5.01000023", true)},
    {"UpperEqual", {{reg::kUa, 550}}, 0, 5.5f,
     report("1", "110200010010", "001#低压配电屏A相电压过高", "5.5", false)},
    {"LowerEqual", {{reg::kUa, 550}}, 0, 5.5f,
     report("1", "110200020010", "001#低压配电屏A相电压过低", "5.5", false)},
    {"UpperEqualInSinglePrecision", {{reg::kUa, 22001}}, 0, 220.01f,
     report("1", "110200010010", "001#低压配电屏A相电压过高", "220.009995", false)},
    {"UpperBelowThreshold", {{reg::kUa, 22050}}, 0, 230.0f,
     report("1", "110200030010", "001#低压配电屏A相电压超高", "220.5", false)},
    {"LowerBelow", {{reg::kUa, 22000}}, 0, 220.01f,
     report("1", "110200040010", "001#低压配电屏A相电压超低", "220", true)},
    {"LowerAboveThreshold", {{reg::kUb, 22050}}, 0, 200.0f,
     report("1", "110200090010", "001#低压配电屏B相电压超低", "220.5", false)},
    {"MissingThresholdUpper", {{reg::kUb, 1}}, 0, kNone,
     report("1", "110200060010", "001#低压配电屏B相电压过高", "0.00999999978", true)},
    {"MissingThresholdUpperZero", {}, 0, kNone,
     report("1", "110200080010", "001#低压配电屏B相电压超高", "0", false)},
    {"MissingThresholdLower", {{reg::kUb, 22050}}, 0, kNone,
     report("1", "110200070010", "001#低压配电屏B相电压过低", "220.5", false)},
    {"NegativeConfigIsChecked", {{reg::kUc, 22050}}, 0, 220.0f,
     report("-1", "110200110010", "001#低压配电屏C相电压过高", "220.5", true)},
    {"ConfigPassedUnchanged", {{reg::kUc, 21990}}, 0, 220.0f,
     report("7", "110200120010", "001#低压配电屏C相电压过低", "219.899994", true)},
    {"LineLowerSecondCheck", {{reg::kUab, 38000}}, 0, 380.5f,
     report("1", "110200270010", "001#低压配电屏线电压Uab过低", "380", true)},
    {"LineLowerFirstCheck", {{reg::kUca, 38000}}, 0, 379.5f,
     report("1", "110200350010", "001#低压配电屏线电压Uca过低", "380", false)},

    // Currents: (register x CT) / 1000, CT the truncated integer ratio.
    {"CurrentAbove", {{reg::kIa, 123}}, 2000000, 24.5f,
     report("1", "110200160010", "001#低压配电屏相电流Ia过大", "24.6000004", true)},
    {"CurrentEqual", {{reg::kIa, 123}}, 2000000, 24.6f,
     report("1", "110200160010", "001#低压配电屏相电流Ia过大", "24.6000004", false)},
    {"CurrentNineDigits", {{reg::kIc, 1234}}, 2000000, 300.0f,
     report("1", "110200200010", "001#低压配电屏相电流Ic过大", "246.800003", false)},
    {"CurrentProductFirst", {{reg::kIa, 1125}}, 70000, 7.875f,
     report("1", "110200160010", "001#低压配电屏相电流Ia过大", "7.875", false)},
    {"CtHighWordFirst", {{reg::kIa, 100}}, 200000, 1.5f,
     report("1", "110200160010", "001#低压配电屏相电流Ia过大", "2", true)},
    {"CtFractionDropped", {{reg::kIb, 1234}}, 25000, 2.5f,
     report("1", "110200180010", "001#低压配电屏相电流Ib过大", "2.46799994", false)},
    {"CtBelowOneIsZero", {{reg::kIc, 5000}}, 9999, kNone,
     report("1", "110200200010", "001#低压配电屏相电流Ic过大", "0", false)},
    {"CtZeroNegativeThreshold", {{reg::kIc, 5000}}, 9999, -0.5f,
     report("1", "110200200010", "001#低压配电屏相电流Ic过大", "0", true)},
    {"CtSigned", {{reg::kIb, 100}}, -200000, -3.0f,
     report("1", "110200180010", "001#低压配电屏相电流Ib过大", "-2", true)},
    {"CtNegativeTruncatedTowardZero", {{reg::kIb, 1000}}, -25000, kNone,
     report("1", "110200180010", "001#低压配电屏相电流Ib过大", "-2", false)},

    // Power failure: any phase below 150.00 V; the threshold map is not used.
    {"PowerFailureSixDigits", {{reg::kUa, 22050}, {reg::kUb, 22001}, {reg::kUc, 0}}, 0, kNone,
     report("1", kPowerFailure, "001#交流输入停电告警", "UA:220.5 UB:220.01 UC:0", true)},
    {"PowerAllAtLimit", {{reg::kUa, 15000}, {reg::kUb, 15000}, {reg::kUc, 15000}}, 0, kNone,
     report("1", kPowerFailure, "001#交流输入停电告警", "UA:150 UB:150 UC:150", false)},
    {"PowerABelowLimit", {{reg::kUa, 14999}, {reg::kUb, 15000}, {reg::kUc, 15000}}, 0, kNone,
     report("1", kPowerFailure, "001#交流输入停电告警", "UA:149.99 UB:150 UC:150", true)},
    {"PowerBBelowLimit", {{reg::kUa, 15000}, {reg::kUb, 14999}, {reg::kUc, 15000}}, 0, kNone,
     report("1", kPowerFailure, "001#交流输入停电告警", "UA:150 UB:149.99 UC:150", true)},
    {"PowerCBelowLimit", {{reg::kUa, 15000}, {reg::kUb, 15000}, {reg::kUc, 14999}}, 0, kNone,
     report("1", kPowerFailure, "001#交流输入停电告警", "UA:150 UB:150 UC:149.99", true)},
    {"PowerAllZero", {}, 0, kNone,
     report("1", kPowerFailure, "001#交流输入停电告警", "UA:0 UB:0 UC:0", true)},
    {"PowerThresholdIgnored", {{reg::kUa, 22050}, {reg::kUb, 22050}, {reg::kUc, 65535}}, 0,
     1000.0f,
     report("-1", kPowerFailure, "001#交流输入停电告警", "UA:220.5 UB:220.5 UC:655.35", false)},
};
// clang-format on

class AlarmRow : public ::testing::TestWithParam<RowCase> {};

// Runs one cycle with a single configured signal and checks both outputs: the report made and the
// state the lookup leaves in the threshold map.
TEST_P(AlarmRow, ReportsTheConfiguredSignal) {
    const RowCase& c = GetParam();
    const std::string& id = c.expected.at(1);
    AlarmRig rig;
    for (const auto& r : c.regs) rig.set(r.first, r.second);
    rig.bus->set32(reg::kCt, c.ct);
    // The text goes back to a number, so "-1" configures -1 and "7" configures 7. The report must
    // then show the same number, which proves that a nonzero value is passed on and not reduced to
    // a flag.
    rig.dev->signal_config[id] = std::stoi(c.expected.at(0));
    // The entry is left out for kNone. Writing a zero here would hide whether the device creates
    // the entry itself.
    if (c.threshold) rig.dev->signal_thresholds[id] = *c.threshold;

    rig.cycle();

    // Comparing the whole list also proves that the other 27 signals, which have no configuration,
    // report nothing.
    EXPECT_EQ(rig.reports(), std::vector<Report>{c.expected});
    const auto& thresholds = rig.dev->signal_thresholds;
    // A threshold supplied by the host must come through the cycle unchanged and without company.
    // This also covers the power-failure row that supplies 1000, a value its result ignores.
    if (c.threshold) {
        EXPECT_EQ(thresholds, (std::map<std::string, float>{{id, *c.threshold}}));
    } else if (id == kPowerFailure) {
        // The power-failure check compares with its own limit of 150.00 V and never looks into the
        // threshold map, so no entry may appear.
        EXPECT_TRUE(thresholds.empty());
    } else {
        // Looking up a missing threshold inserts 0 under the signal's id. The comparison then runs
        // against 0: a count of 1 is 0.01 V and trips an upper check, while 220.5 V does not trip
        // a lower one.
        EXPECT_EQ(thresholds, (std::map<std::string, float>{{id, 0.0f}}));
    }
}

// The suffix comes from the row's name instead of its index, so a filter or a failure message
// still points to the same case after rows are inserted.
INSTANTIATE_TEST_SUITE_P(Rows, AlarmRow, ::testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the default configuration and the modes on both sides of 2. In these modes the cycle
// itself must still run to its end; the alarm step alone is skipped, including its map lookups.
TEST(AlarmModes, ModesOtherThanTwoTouchNothing) {
    const std::pair<const char*, Json::Value> configs[] = {
        {"default", Json::Value(Json::objectValue)},
        {"0", mode_config(0)},
        {"1", mode_config(1)},
        {"3", mode_config(3)},
        {"-1", mode_config(-1)},
    };
    // The rig is built anew for each configuration, so calls recorded under one mode cannot
    // satisfy the checks of the next.
    for (const auto& [name, config] : configs) {
        SCOPED_TRACE(name);
        AlarmRig rig(config);
        fill_meter(*rig.bus);
        // Set after fill_meter so that this value stands. Phase A at 0 V lies below 150 V and
        // would raise the power-failure alarm in mode 2, so silence here is due to the mode.
        rig.set(reg::kUa, 0);
        rig.dev->signal_config["110200010010"] = 1;
        rig.dev->signal_config[kPowerFailure] = 1;

        rig.cycle();

        // Proves that the cycle completed. Without this the empty report list below would also
        // pass when polling had stalled.
        ASSERT_EQ(rig.rec.named("SendSP").size(), 1u);
        EXPECT_TRUE(rig.reports().empty());
        // In mode 2 the lookups would have added a zero for each of the other 26 signals. Two
        // entries left as they were show that no lookup took place.
        EXPECT_EQ(rig.dev->signal_config,
                  (std::map<std::string, int>{{"110200010010", 1}, {kPowerFailure, 1}}));
        EXPECT_TRUE(rig.dev->signal_thresholds.empty());
    }
}

// Changes b_mode on a living device between cycles, without going through InitSetting. The mode
// must therefore be read when the cycle is evaluated and not kept from the start.
TEST(AlarmModes, ModeIsReadOnEveryCycle) {
    AlarmRig rig(1);
    rig.dev->signal_config[kPowerFailure] = 1;
    // No register is set in this test, so all three phases read 0 and the alarm is active whenever
    // it is evaluated.
    const Report failed =
        report("1", kPowerFailure, "001#交流输入停电告警", "UA:0 UB:0 UC:0", true);

    rig.cycle();
    EXPECT_TRUE(rig.reports().empty());
    rig.dev->b_mode = 2;
    rig.cycle();
    // The recorder is not cleared between cycles, so this list is cumulative. One report after the
    // second cycle, and still one after the third, means that the cycles in modes 1 and 3 added
    // none.
    EXPECT_EQ(rig.reports(), std::vector<Report>{failed});
    rig.dev->b_mode = 3;
    rig.cycle();
    EXPECT_EQ(rig.reports(), std::vector<Report>{failed});
}

// With no configuration at all the lookups still leave their mark: 28 ids appear in signal_config
// with the value 0, which means not checked.
TEST(AlarmMaps, EmptyConfigurationGetsAZeroEntryPerSignal) {
    AlarmRig rig;
    fill_meter(*rig.bus);

    rig.cycle();

    std::map<std::string, int> zeros;
    for (const Signal& s : kSignals) zeros[s.id] = 0;
    EXPECT_EQ(rig.dev->signal_config, zeros);
    // A configuration of 0 ends the row before its threshold is looked up, so this map stays empty
    // although the other one has grown.
    EXPECT_TRUE(rig.dev->signal_thresholds.empty());
    EXPECT_TRUE(rig.reports().empty());
}

// Mixes configured, unconfigured and unknown ids to pin down which lookups insert entries. The
// rule: signal_config gains every missing known id, signal_thresholds gains an id when its row is
// configured and compares with a threshold.
TEST(AlarmMaps, ThresholdEntriesOnlyForConfiguredThresholdRows) {
    AlarmRig rig;
    fill_meter(*rig.bus);
    auto& config = rig.dev->signal_config;
    auto& thresholds = rig.dev->signal_thresholds;
    // The first id has a threshold, the next two have none, the power failure needs none, and the
    // last is not in the table. The value -4 counts as configured because it is nonzero.
    config = {{"110200010010", 1},
              {"110200250010", -4},
              {"110200160010", 2},
              {kPowerFailure, 1},
              {"999900000000", 5}};
    // The second entry belongs to a signal that is not configured and the third to an unknown id.
    // Both must survive the cycle untouched.
    thresholds = {{"110200010010", 250.0f}, {"110200020010", 5.0f}, {"999900000000", 1.0f}};

    rig.cycle();

    std::map<std::string, int> config_after;
    // Starts from a zero for every known signal, then puts the host's own values over it. The
    // order matters, as the loop would otherwise reset them.
    for (const Signal& s : kSignals) config_after[s.id] = 0;
    config_after["110200010010"] = 1;
    config_after["110200250010"] = -4;
    config_after["110200160010"] = 2;
    config_after[kPowerFailure] = 1;
    config_after["999900000000"] = 5;
    EXPECT_EQ(config, config_after);
    // Two entries are new, 110200160010 and 110200250010, both 0. They are the configured rows
    // that came without a threshold.
    EXPECT_EQ(thresholds, (std::map<std::string, float>{{"110200010010", 250.0f},
                                                        {"110200020010", 5.0f},
                                                        {"110200160010", 0.0f},
                                                        {"110200250010", 0.0f},
                                                        {"999900000000", 1.0f}}));
    // Five ids are configured but one is unknown to the device, which leaves four reports.
    EXPECT_EQ(rig.reports().size(), 4u);
}

// Every signal configured, every watched field a different value, and the
// fields nobody watches set too.
class AllSignals : public ::testing::Test {
protected:
    // The averages and the neutral current get values that no expected text contains. If a row
    // read the wrong register, for example kUphAvg with 111.11 V, its text would differ.
    void SetUp() override {
        const std::pair<int, uint16_t> regs[] = {
            {reg::kUa, 22050},  {reg::kUb, 22100},  {reg::kUc, 22200},  {reg::kUphAvg, 11111},
            {reg::kUab, 38000}, {reg::kUbc, 38100}, {reg::kUca, 38200}, {reg::kUllAvg, 22222},
            {reg::kIa, 100},    {reg::kIb, 200},    {reg::kIc, 300},    {reg::kIAvg, 33333},
            {reg::kIn, 44444}};
        for (const auto& r : regs) rig.set(r.first, r.second);
        // 200000 is a ratio of 20, so the counts 100, 200 and 300 become 2, 4 and 6 after the
        // division by 1000.
        rig.bus->set32(reg::kCt, 200000);
        for (const Signal& s : kSignals) rig.dev->signal_config[s.id] = 1;
        // Stops before index 27, the power failure, which takes no threshold.
        for (int i = 0; i < 27; ++i) rig.dev->signal_thresholds[kSignals[i].id] = 300.0f;
    }
    // Default mode 2, the one in which alarms are evaluated.
    AlarmRig rig;
};

// The expected list is written out in full instead of being built from kSignals, so a wrong order
// or text in that table would show up here.
TEST_F(AllSignals, ReportedInTableOrderOnEveryCycle) {
    // Against 300: phase voltages are below, line voltages above, currents below.
    const std::vector<Report> expected = {
        report("1", "110200010010", "001#低压配电屏A相电压过高", "220.5", false),
        report("1", "110200020010", "001#低压配电屏A相电压过低", "220.5", true),
        report("1", "110200030010", "001#低压配电屏A相电压超高", "220.5", false),
        report("1", "110200040010", "001#低压配电屏A相电压超低", "220.5", true),
        report("1", "110200060010", "001#低压配电屏B相电压过高", "221", false),
        report("1", "110200070010", "001#低压配电屏B相电压过低", "221", true),
        report("1", "110200080010", "001#低压配电屏B相电压超高", "221", false),
        report("1", "110200090010", "001#低压配电屏B相电压超低", "221", true),
        report("1", "110200110010", "001#低压配电屏C相电压过高", "222", false),
        report("1", "110200120010", "001#低压配电屏C相电压过低", "222", true),
        report("1", "110200130010", "001#低压配电屏C相电压超高", "222", false),
        report("1", "110200140010", "001#低压配电屏C相电压超低", "222", true),
        report("1", "110200240010", "001#低压配电屏线电压Uab过高", "380", true),
        report("1", "110200250010", "001#低压配电屏线电压Uab过低", "380", false),
        report("1", "110200260010", "001#低压配电屏线电压Uab超高", "380", true),
        report("1", "110200270010", "001#低压配电屏线电压Uab过低", "380", false),
        report("1", "110200290010", "001#低压配电屏线电压Ubc过高", "381", true),
        report("1", "110200300010", "001#低压配电屏线电压Ubc过低", "381", false),
        report("1", "110200310010", "001#低压配电屏线电压Ubc超高", "381", true),
        report("1", "110200320010", "001#低压配电屏线电压Ubc过低", "381", false),
        report("1", "110200340010", "001#低压配电屏线电压Uca过高", "382", true),
        report("1", "110200350010", "001#低压配电屏线电压Uca过低", "382", false),
        report("1", "110200360010", "001#低压配电屏线电压Uca超高", "382", true),
        report("1", "110200370010", "001#低压配电屏线电压Uca过低", "382", false),
        report("1", "110200160010", "001#低压配电屏相电流Ia过大", "2", false),
        report("1", "110200180010", "001#低压配电屏相电流Ib过大", "4", false),
        report("1", "110200200010", "001#低压配电屏相电流Ic过大", "6", false),
        report("1", "120200220010", "001#交流输入停电告警", "UA:220.5 UB:221 UC:222", false),
    };

    rig.cycle();
    EXPECT_EQ(rig.reports(), expected);

    // Without clearing, the second comparison would see 56 reports. The repeated list shows that
    // an unchanged state is reported again on the next cycle, active or not.
    rig.rec.clear();
    rig.cycle();
    EXPECT_EQ(rig.reports(), expected);
}

// Fixes the place of the alarm step among the other host calls: after the record is sent and Reset
// has run, before the remaining checks and the history save.
TEST_F(AllSignals, ReportedAfterResetAndBeforeTheHostChecks) {
    rig.dev->ao_ids = {"a"};
    rig.dev->ao_values = {{"a", 1.0f}};
    rig.cycle();

    std::vector<std::string> ops;
    // Folds neighbouring calls of the same name into one, so the 28 alarm reports count as a
    // single step. A name that returns later is listed again, which means alarm calls mixed with
    // other calls would fail the comparison.
    for (const auto& call : rig.rec.calls)
        if (ops.empty() || ops.back() != call.op) ops.push_back(call.op);
    EXPECT_EQ(ops, (std::vector<std::string>{
                       "RefreshStatus", "SendSP", "Reset", "CheckThresholdBool", "CheckAOReport",
                       "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
}

}  // namespace
