// Device configuration: the threshold mode and the device number.
#include <gtest/gtest.h>

#include "support/plugin_fixture.h"

namespace {
// A parse failure is recorded but does not stop the test; the value is returned as it stands.
// Scalars such as 3 or true at the top level are accepted, which the tests of unusable
// configurations need.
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
    // Numbers and numeric text are cut toward zero, so 2.7 gives 2 and "-1.5" gives -1. Text that
    // is no number gives 0, and so does true. A missing or null b_mode, or an appSetting that is
    // not an object, leaves the default of 1.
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
        // The number does not come from the configuration: it is 7 in the rows without appSetting
        // as well.
        EXPECT_EQ(rig.dev->record.device_id, 7u) << c.config;
    }
}

// A second call without b_mode must keep the 2 from the first and not fall back to 1. The device
// number is copied again on each call, so a later change of data_id reaches the record.
TEST(InitSetting, RepeatedCallKeepsModeAndCopiesTheCurrentNumber) {
    MeterRig rig(parse(R"({"appSetting":{"b_mode":2}})"));
    rig.dev->data_id = 42;
    rig.dev->InitSetting(parse(R"({"appSetting":{}})"));
    EXPECT_EQ(rig.dev->b_mode, 2);
    EXPECT_EQ(rig.dev->record.device_id, 42u);
}

// jsoncpp refuses a lookup in a configuration that is not an object and the
// text of a "b_mode" that has none: the exception is the host's, after the
// device number is copied and before the framework sees the settings.
TEST(InitSetting, UnreadableConfigurationThrowsBeforeTheSerialSettings) {
    struct Case {
        const char* name;
        const char* config;
    };
    // The object rows carry a baud of 19200, so a baud_rate still at 9600 proves that the serial
    // settings were not applied before the exception.
    const Case cases[] = {
        {"mode an array", R"({"baud":19200,"appSetting":{"b_mode":[2]}})"},
        {"mode an object", R"({"baud":19200,"appSetting":{"b_mode":{"v":2}}})"},
        {"an array", R"([{"baud":19200,"appSetting":{"b_mode":2}}])"},
        {"a number", "3"},
        {"a text", R"("text")"},
        {"a boolean", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        rig.dev->data_id = 9;
        EXPECT_THROW(rig.dev->InitSetting(parse(c.config)), Json::LogicError);
        // The copied number shows how far the call came: data_id was changed to 9 after
        // construction, so the record can hold 9 only if this call copied it.
        EXPECT_EQ(rig.dev->record.device_id, 9u);
        EXPECT_EQ(rig.dev->b_mode, 1);
        EXPECT_EQ(rig.dev->baud_rate, 9600);
        EXPECT_EQ(rig.dev->link().last_error, "");
    }
}

// jsoncpp treats a lookup in a null value like one in an empty object, so unlike an array or a
// number this raises no exception and the defaults stay.
TEST(InitSetting, NullConfigurationIsAnEmptyOne) {
    MeterRig rig;
    rig.dev->data_id = 9;
    EXPECT_EQ(rig.dev->InitSetting(Json::Value()), 0);
    EXPECT_EQ(rig.dev->record.device_id, 9u);
    EXPECT_EQ(rig.dev->b_mode, 1);
}

TEST(InitSetting, SerialSettingsReachTheFramework) {
    MeterRig rig(parse(R"({"baud":19200,"slave":5,"parity":"E"})"));
    EXPECT_EQ(rig.dev->baud_rate, 19200);
    EXPECT_EQ(rig.dev->slave_id, 5);
    EXPECT_EQ(rig.dev->parity, PARITY_EVEN);
    // An unknown parity is reported through the return value of -1, not by an exception.
    EXPECT_EQ(rig.dev->InitSetting(parse(R"({"parity":"X"})")), -1);
}
