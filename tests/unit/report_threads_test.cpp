// Value reports requested from several threads at once, as the host may do
// while the device is idle between cycles.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin_fixture.h"

namespace {
constexpr int kThreads = 8;
constexpr int kRequests = 200;

std::string report_text(Kovrin& dev) {
    std::vector<char> out(8192);
    int used = 0;
    const int rc =
        dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), used);
    if (rc != 0 || used < 0) return "rc " + std::to_string(rc);
    return std::string(out.data(), static_cast<size_t>(used));
}

const Json::Value* report_address(Kovrin& dev) {
    const Json::Value* address = nullptr;
    int used = 0;
    if (dev.DeviceIoControl(803, nullptr, 0, &address, sizeof address, used) != 0) return nullptr;
    return address;
}

// What each thread saw: every 801 text and every 803 address.
struct Seen {
    std::vector<std::string> texts;
    std::vector<const Json::Value*> addresses;
};

// Runs kThreads threads that all start together and each alternate 801 and
// 803 requests on one device.
std::vector<Seen> request_together(Kovrin& dev) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<Seen> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&dev, &seen, start, t] {
            start.wait();
            for (int i = 0; i < kRequests; ++i) {
                if (i % 2)
                    seen[t].addresses.push_back(report_address(dev));
                else
                    seen[t].texts.push_back(report_text(dev));
            }
        });
    }
    go.set_value();
    for (auto& th : threads) th.join();
    return seen;
}
}  // namespace

// However the record changed, the first request after the completion time
// moved rebuilds the report, and every thread gets that one report.
TEST(ReportThreads, EveryThreadGetsTheReportOfTheLastCycle) {
    const boost::posix_time::ptime base(boost::gregorian::date(2024, 1, 2),
                                        boost::posix_time::hours(3));
    struct Case {
        const char* name;
        std::function<void(MeterRig&, uint16_t ua)> change;
    };
    const Case cases[] = {
        {"a completed cycle",
         [](MeterRig& rig, uint16_t ua) {
             rig.bus->registers[4096] = ua;
             rig.cycle();
         }},
        // As a cycle in progress leaves it: the report is built from the
        // record as the first request finds it.
        {"the record written in place",
         [](MeterRig& rig, uint16_t ua) { rig.dev->record.ua = ua; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterRig rig;
        fill_meter(*rig.bus);
        rig.cycle();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto ua = static_cast<uint16_t>(22000 + 50 * round);
            c.change(rig, ua);
            // Each round with its own completion time.
            rig.dev->last_update = base + boost::posix_time::seconds(round);

            const auto seen = request_together(*rig.dev);
            const std::string expected = report_text(*rig.dev);
            for (const Seen& s : seen) {
                for (const std::string& text : s.texts) ASSERT_EQ(text, expected);
                for (const Json::Value* address : s.addresses) ASSERT_EQ(address, &rig.dev->report);
            }
            Json::Value parsed;
            std::string why;
            std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
            ASSERT_TRUE(
                reader->parse(expected.data(), expected.data() + expected.size(), &parsed, &why))
                << why;
            EXPECT_FLOAT_EQ(parsed["A相电压"].asFloat(), ua / 100.0f);
        }
    }
}

TEST(ReportThreads, DevicesReportIndependently) {
    MeterRig one(Json::Value(Json::objectValue), 1);
    MeterRig two(Json::Value(Json::objectValue), 2);
    fill_meter(*one.bus);
    fill_meter(*two.bus);
    two.bus->registers[4125] = 4990;
    one.cycle();
    two.cycle();
    std::vector<Seen> seen_one, seen_two;
    std::thread a([&] { seen_one = request_together(*one.dev); });
    std::thread b([&] { seen_two = request_together(*two.dev); });
    a.join();
    b.join();
    const std::string text_one = report_text(*one.dev);
    const std::string text_two = report_text(*two.dev);
    EXPECT_NE(text_one, text_two);
    for (const Seen& s : seen_one)
        for (const std::string& text : s.texts) ASSERT_EQ(text, text_one);
    for (const Seen& s : seen_two)
        for (const std::string& text : s.texts) ASSERT_EQ(text, text_two);
}
