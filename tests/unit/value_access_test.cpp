/*
 * Pins down which out_of_range message Get_Value throws as data arrives and ages. No test expects
 * a value: a device without data says not ready, old data says timed out, and data passing both
 * checks ends at the unsupported-variable message, which therefore stands for "fresh" here. The
 * tests make data ready by a cycle or a cache load, then move last_update and read the message
 * again.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/plugin_fixture.h"
#include "support/zone_guard.h"

namespace {
namespace pt = boost::posix_time;

const std::string kNotReady = "数据未就绪";
const std::string kStale = "数据已超时";
const std::string kFresh = "不支持变量";

// The message Get_Value throws; any other outcome fails the test.
std::string status(const VDeviceInterface& dev, unsigned id = 0, const std::string& name = "") {
    try {
        dev.Get_Value(id, name);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    ADD_FAILURE() << "Get_Value returned";
    return "";
}

// The message with the last completion `age` seconds before the call,
// taken again if the clock's second turned over in between.
std::string status_at_age(Kovrin& dev, long age) {
    // Without the retry, a case of age 60 could be judged at 61 seconds and flip from fresh to
    // stale. last_update stays at the shifted time afterwards.
    for (;;) {
        const pt::ptime now = pt::second_clock::local_time();
        dev.last_update = now - pt::seconds(age);
        const std::string text = status(dev);
        if (pt::second_clock::local_time() == now) return text;
    }
}

struct AgeCase {
    long age;
    const std::string& text;
};

// 60 is the last fresh age and 61 the first stale one; a completion time in the future counts as
// fresh. The whole-day ages leave no remainder in hours, minutes or seconds, so a comparison of
// clock times alone would fail.
const AgeCase kAges[] = {
    {0, kFresh},     {1, kFresh},     {59, kFresh},           {60, kFresh},
    {61, kStale},    {62, kStale},    {24 * 3600, kStale},    {-1, kFresh},
    {-3600, kFresh}, {-3661, kFresh}, {100L * 86400, kStale},
};

// Staleness is local time against local time: in a zone away from UTC a
// clock of the other kind is hours off.
class ValueAccess : public testing::Test {
    ZoneGuard zone_{kChinaTime};
};
}  // namespace

TEST_F(ValueAccess, NewDeviceIsNotReadyWhateverIsAsked) {
    MeterRig rig;
    EXPECT_EQ(status(*rig.dev), kNotReady);
    EXPECT_EQ(status(*rig.dev, 5, "A相电压"), kNotReady);
    // A current completion time alone does not make the device ready.
    rig.dev->last_update = pt::second_clock::local_time();
    EXPECT_EQ(status(*rig.dev, 1u << 31, "x"), kNotReady);
}

TEST_F(ValueAccess, StaleOnlyAfterMoreThanSixtySeconds) {
    MeterRig rig;
    rig.cycle();
    ASSERT_TRUE(rig.dev->data_ready);
    for (const AgeCase& c : kAges) {
        SCOPED_TRACE(c.age);
        EXPECT_EQ(status_at_age(*rig.dev, c.age), c.text);
    }
}

TEST_F(ValueAccess, CompletionMakesDataFreshAgain) {
    MeterRig rig;
    rig.cycle();
    EXPECT_EQ(status(*rig.dev, 3, "频率"), kFresh);
    EXPECT_EQ(status_at_age(*rig.dev, 61), kStale);
    // The previous line left last_update 61 seconds back, so only a new completion time can end
    // the staleness.
    rig.cycle();
    EXPECT_EQ(status(*rig.dev), kFresh);
    EXPECT_TRUE(rig.dev->data_ready);
}

TEST_F(ValueAccess, FreshAtOnceWhicheverWayTheDataCame) {
    const std::vector<unsigned char> stored(sizeof(Kovrin_Data_t), 0x11);
    struct Case {
        const char* name;
        std::function<void(MeterRig&)> make_ready;
    };
    const Case cases[] = {
        {"a completed cycle", [](MeterRig& rig) { rig.cycle(); }},
        {"a cache load of bytes",
         [&](MeterRig& rig) {
             // A failed ASSERT leaves just this lambda; the status checks below still run.
             ASSERT_EQ(rig.dev->LoadFromCache(stored.data(), static_cast<int>(stored.size())), 1);
         }},
        {"a cache load of a text",
         [&](MeterRig& rig) {
             VDeviceInterface& dev = *rig.dev;
             ASSERT_EQ(dev.LoadFromCache(std::string(stored.begin(), stored.end())), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        testing::internal::CaptureStdout();
        c.make_ready(rig);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status(*rig.dev), kFresh);
        EXPECT_EQ(status(*rig.dev, 3, "ua"), kFresh);
        EXPECT_EQ(status_at_age(*rig.dev, 61), kStale);
    }
}
