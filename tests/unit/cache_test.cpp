// Records handed back from the history.
#include <gtest/gtest.h>

#include "support/plugin_fixture.h"

namespace {
// Fills 113 bytes with a pattern in which no value repeats, since 7 shares no factor with 256. A
// shifted or swapped byte is therefore visible. Byte 73 is 512 modulo 256, that is 0.
std::vector<unsigned char> stored_record() {
    std::vector<unsigned char> r(113);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 7 + 1);
    return r;
}
}  // namespace

TEST(LoadFromCache, OnlyAWholeRecordLoads) {
    // Lengths next to 113 and its negative: a refused record must leave the device as it was and
    // cause no host call.
    for (int length : {0, 1, 112, 114, -113}) {
        MeterRig rig;
        auto data = stored_record();
        // Gives the buffer room beyond the longest length passed, so 114 is a valid read and the
        // refusal rests on the length alone.
        data.resize(200);
        const auto before = rig.record_bytes();
        EXPECT_EQ(rig.dev->LoadFromCache(data.data(), length), 0) << length;
        EXPECT_EQ(rig.record_bytes(), before) << length;
        EXPECT_FALSE(rig.dev->data_ready) << length;
        EXPECT_TRUE(rig.rec.calls.empty()) << length;
    }
}

TEST(LoadFromCache, WholeRecordIsRepublishedWithAFreshStamp) {
    MeterRig rig;
    const auto data = stored_record();
    testing::internal::CaptureStdout();
    EXPECT_EQ(rig.dev->LoadFromCache(data.data(), 113), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
    EXPECT_TRUE(rig.dev->data_ready);

    auto want = data;
    const ttime t = get_ttime(rig.dev->last_update);
    // Bytes 106 to 112, the last seven of the record, take the new time stamp; the 106 before them
    // must match the stored data.
    std::memcpy(want.data() + 106, &t, 7);
    EXPECT_EQ(rig.record_bytes(), want);
    EXPECT_EQ(rig.rec.named("SendSP").at(0).bytes, want);
    EXPECT_EQ(rig.rec.named("SaveDeviceHistory").at(0).bytes, want);
    EXPECT_EQ(rig.rec.named("Reset").size(), 1u);
}

TEST(LoadFromCache, TextOfExactlyOneRecordLoads) {
    MeterRig rig;
    const auto data = stored_record();
    // Goes through the base class, whose overload set holds both the text and the byte form. A
    // derived class that declares one of them hides the other by name.
    VDeviceInterface& dev = *rig.dev;
    testing::internal::CaptureStdout();
    // The iterator range keeps the zero at byte 73. A conversion from a C string would end there
    // and give 73 bytes.
    EXPECT_EQ(dev.LoadFromCache(std::string(data.begin(), data.end())), 1);
    EXPECT_EQ(dev.LoadFromCache(std::string(data.begin(), data.end() - 1)), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
}
