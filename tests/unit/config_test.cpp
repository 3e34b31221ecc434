// Device configuration: the threshold mode and the device number.
#include <gtest/gtest.h>

#include "support/plugin_fixture.h"

namespace {
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
    return v;
}
}  // namespace

TEST(InitSetting, ThresholdModeFromAppSetting) {
    struct Case {
        const char* config;
        int expected;
    };
    const Case cases[] = {
        {R"({"appSetting":{"b_mode":2}})", 2},
        {R"({"appSetting":{"b_mode":"2"}})", 2},
        {R"({"appSetting":{"b_mode":2.7}})", 2},
        {R"({"appSetting":{"b_mode":"-1.5"}})", -1},
        {R"({"appSetting":{"b_mode":"mode 2"}})", 0},
        {R"({"appSetting":{"b_mode":true}})", 0},
        {R"({"appSetting":{"b_mode":null}})", 1},
        {R"({"appSetting":{}})", 1},
        {R"({"appSetting":[2]})", 1},
        {R"({"appSetting":null})", 1},
        {R"({"appSetting":"b_mode"})", 1},
        {R"({})", 1},
    };
    for (const Case& c : cases) {
        MeterRig rig(parse(c.config));
        EXPECT_EQ(rig.dev->b_mode, c.expected) << c.config;
        EXPECT_EQ(rig.dev->record.device_id, 7u) << c.config;
    }
}

TEST(InitSetting, RepeatedCallKeepsModeAndCopiesTheCurrentNumber) {
    MeterRig rig(parse(R"({"appSetting":{"b_mode":2}})"));
    rig.dev->data_id = 42;
    rig.dev->InitSetting(parse(R"({"appSetting":{}})"));
    EXPECT_EQ(rig.dev->b_mode, 2);
    EXPECT_EQ(rig.dev->record.device_id, 42u);
}

TEST(InitSetting, UnreadableModeThrowsBeforeTheSerialSettings) {
    MeterRig rig;
    rig.dev->data_id = 9;
    EXPECT_THROW(rig.dev->InitSetting(parse(R"({"baud":19200,"appSetting":{"b_mode":[2]}})")),
                 Json::LogicError);
    EXPECT_EQ(rig.dev->record.device_id, 9u);
    EXPECT_EQ(rig.dev->b_mode, 1);
    EXPECT_EQ(rig.dev->baud_rate, 9600);
}

TEST(InitSetting, SerialSettingsReachTheFramework) {
    MeterRig rig(parse(R"({"baud":19200,"slave":5,"parity":"E"})"));
    EXPECT_EQ(rig.dev->baud_rate, 19200);
    EXPECT_EQ(rig.dev->slave_id, 5);
    EXPECT_EQ(rig.dev->parity, PARITY_EVEN);
    EXPECT_EQ(rig.dev->InitSetting(parse(R"({"parity":"X"})")), -1);
}
