// Inputs from outside the device that once broke it: each must end in a
// result value, never in an exception or undefined behaviour.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/plugin_fixture.h"

namespace {
// Throws on text that does not parse, so a mistake in a test's own JSON stops that test instead of
// passing a null document to the device.
Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &doc, &why))
        throw std::runtime_error(why);
    return doc;
}

// Wraps the text in matching brackets: depth 2 around "1" gives [[1]].
std::string nested(int depth, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), '[') + inner +
           std::string(static_cast<size_t>(depth), ']');
}
}  // namespace

// Numbers and numeric text follow the same rule: cut the fraction toward zero and clamp to the int
// range, with not-a-number becoming 0. Converting an out-of-range double straight to int is
// undefined in C++, so the limits must be applied first.
TEST(HostileInput, ModeBeyondTheIntRangeSaturates) {
    struct Case {
        const char* name;
        // Raw JSON for the value, so text cases carry their own escaped quotes.
        const char* b_mode;
        int expected;
    };
    const Case cases[] = {
        {"large number", "24294967296.5", INT_MAX},
        {"large text", "\"1e10\"", INT_MAX},
        {"negative text", "\"-1e10\"", INT_MIN},
        {"just below the top", "2147483647.9", INT_MAX},
        {"infinity", "\"inf\"", INT_MAX},
        {"negative infinity", "\"-inf\"", INT_MIN},
        {"not a number", "\"nan\"", 0},
        {"in range", "\"-7.9\"", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        rig.dev->InitSetting(parse(std::string("{\"appSetting\":{\"b_mode\":") + c.b_mode + "}}"));
        EXPECT_EQ(rig.dev->b_mode, c.expected);
    }
}

// Unlike b_mode, these settings are not clamped. One value that does not fit an int makes
// InitSetting return -1, and the range error jsoncpp throws for such a conversion must not reach
// the caller.
TEST(HostileInput, SerialSettingsBeyondTheIntRangeAreRefused) {
    for (const char* text : {"{\"baud\":194294967296200}", "{\"slave\":1e12}",
                             "{\"timeout_ms\":-9223372036854775808}"}) {
        SCOPED_TRACE(text);
        MeterRig rig;
        int rc = 0;
        EXPECT_NO_THROW(rc = rig.dev->InitSetting(parse(text)));
        EXPECT_EQ(rc, -1);
    }
}

// The JSON reader throws when nesting passes its limit instead of reporting a parse error, so the
// request has to turn that into the -1 it gives for bad text. The accepted case has 901 levels,
// 900 arrays inside one object.
TEST(HostileInput, SignalQueryNestedBeyondTheReadersLimitFailsLikeBadJson) {
    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    const Case cases[] = {
        {"deeper than the reader goes", std::string(1100, '['), -1},
        {"closed, but deeper", nested(1500, ""), -1},
        {"deep but within the limit", "{\"signal_id\":" + nested(900, "1") + "}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        // A marker value that shows whether the call writes the output length; it does not in
        // these cases.
        int used = -7;
        int rc = 0;
        EXPECT_NO_THROW(rc = rig.dev->DeviceIoControl(
                            310, c.body.data(), static_cast<int>(c.body.size()), nullptr, 0, used));
        EXPECT_EQ(rc, c.expected);
        // The step, the pending write result and the opened port are the same for refused and
        // accepted bodies, so this state does not tell them apart; the return value does.
        EXPECT_EQ(rig.dev->step, 310);
        EXPECT_EQ(rig.dev->write_result, -1);
        EXPECT_EQ(rig.rec.named("OpenPort").size(), 1u);
        EXPECT_EQ(used, -7);
    }
}
