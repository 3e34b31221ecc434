// Code 803 hands out the address of the device's report object: 4 bytes on
// the gateway, a full pointer wherever pointers are wider.
#include <gtest/gtest.h>

#include <cstring>

#include "support/plugin_fixture.h"
#include "target/gateway.h"

namespace {
constexpr int kReportAddress = 803;

struct ReportAddress : ::testing::Test {
    MeterRig rig;
    unsigned char out[16];
    int used = -7;

    void SetUp() override {
        fill_meter(*rig.bus);
        rig.cycle();
        std::memset(out, 0xAA, sizeof out);
    }
    int request(int out_len) {
        return rig.dev->DeviceIoControl(kReportAddress, nullptr, 0, out, out_len, used);
    }
};
}  // namespace

TEST_F(ReportAddress, PointerWidthAddressOfTheReport) {
    ASSERT_EQ(request(sizeof out), 0);
    ASSERT_EQ(used, static_cast<int>(sizeof(void*)));
    const Json::Value* got = nullptr;
    std::memcpy(&got, out, sizeof got);
    EXPECT_EQ(got, &rig.dev->report);
    EXPECT_TRUE(got->isObject());
    EXPECT_EQ(out[sizeof(void*)], 0xAA) << "wrote past the address";
}

TEST_F(ReportAddress, FourBytesOnTheGateway) {
    SKIP_UNLESS_GATEWAY();
    EXPECT_EQ(request(3), -1);
    EXPECT_EQ(used, 4);
    EXPECT_EQ(out[0], 0xAA);

    ASSERT_EQ(request(4), 0);
    EXPECT_EQ(used, 4);
    uint32_t address;
    std::memcpy(&address, out, sizeof address);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&rig.dev->report));
    // Native order: the lowest byte of the address comes first.
    EXPECT_EQ(out[0], reinterpret_cast<uintptr_t>(&rig.dev->report) & 0xFF);
}
