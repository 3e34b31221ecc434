// Providers and devices: fresh objects, independent lifetimes.
#include <gtest/gtest.h>

#include "support/plugin_fixture.h"

namespace {
// The reference cast throws if the provider has another type. The caller owns the returned device
// and must delete it.
Kovrin* create_from(const std::shared_ptr<Provider>& p) {
    return static_cast<Kovrin*>(dynamic_cast<SMDSPDeviceProvider&>(*p).create());
}

// Compares a new device with its documented starting values, including -1 for both write fields
// and a report that has not been built.
void expect_initial(const Kovrin& d) {
    EXPECT_EQ(d.DeviceType(), "kovrin");
    EXPECT_EQ(d.write_result, -1);
    EXPECT_EQ(d.write_expected, -1);
    EXPECT_EQ(d.b_mode, 1);
    EXPECT_EQ(d.baud_rate, 9600);
    EXPECT_EQ(d.slave_id, 1);
    EXPECT_TRUE(d.report.isNull());
    EXPECT_TRUE(d.report_stamp.is_not_a_date_time());
    EXPECT_FALSE(d.data_ready);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&d.record);
    // The record is 113 bytes long, so this count means that every byte is zero.
    EXPECT_EQ(std::count(bytes, bytes + sizeof d.record, 0), 113);
}
}  // namespace

TEST(Provider, EachCallGivesOneFreshProvider) {
    auto a = load_providers();
    auto b = load_providers();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].get(), b[0].get());
    // A count of one shows that the loader keeps no reference of its own, so the caller alone
    // decides how long the provider lives.
    EXPECT_EQ(a[0].use_count(), 1);
    EXPECT_NE(dynamic_cast<SMDSPDeviceProvider*>(a[0].get()), nullptr);
}

TEST(Provider, CreatesDistinctDevicesInTheirInitialState) {
    auto p = load_providers().at(0);
    Kovrin* one = create_from(p);
    Kovrin* two = create_from(p);
    EXPECT_NE(one, two);
    expect_initial(*one);
    expect_initial(*two);
    // Deletes through the base type, which relies on its destructor being virtual.
    delete static_cast<SMDSPDevice*>(one);
    delete static_cast<SMDSPDevice*>(two);
}

TEST(Provider, DevicesOutliveTheirProvider) {
    auto p = load_providers().at(0);
    std::unique_ptr<SMDSPDevice> dev(create_from(p));
    // Drops the last reference, so the provider is gone before the device is used.
    p.reset();
    ScriptedTransport* bus = new ScriptedTransport;
    // The link takes ownership of the bus; the raw pointer stays usable for filling registers
    // while the device lives.
    static_cast<SPModbus&>(*dev).link().transport.reset(bus);
    fill_meter(*bus);
    Recorder rec;
    dev->attach_sink(&rec);
    dev->RefreshStatus();
    // Runs one exchange per pass until nothing is pending, so the body is empty.
    while (static_cast<SPModbus&>(*dev).link().service(static_cast<SPModbus&>(*dev))) {
    }
    EXPECT_EQ(rec.named("SendSP").size(), 1u);
}
