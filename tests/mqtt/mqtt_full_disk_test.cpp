// A restart on a filesystem another program filled to the last byte (a
// tmpfs; mounting needs root, else the test is skipped), with a history
// that holds no room for its journal and an uplink that sends from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "full_disk.h"
#include "uplink_site.h"

namespace {
bool said(const Runner& gw, const char* event, const std::string& part) {
    for (const auto& e : gw.named(event))
        if (e["message"].asString().find(part) != std::string::npos) return true;
    return false;
}

// The uplink publishes what needs no history while the disk is full, says
// once why it cannot read the history, and once there is room sends every
// stored record once and in order.
TEST(MqttFullDisk, TheUplinkPublishesWhileTheDiskIsFullAndSendsRecordsOnceThereIsRoom) {
    REQUIRE_BROKER();
    TempDir tmp;
    FullDiskHistory disk(tmp.path("disk"), 0);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.why_not();
    Broker broker(tmp.path(""));
    Site site(1);
    Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/#"},
                   "kovrin-test-backend");
    Json::Value doc = json_of(site_config(site.meters(), broker, disk.db()));
    doc["history_commit_ms"] = 100;
    Runner gw({"run", "--config", tmp.write("gw.json", Json::FastWriter().write(doc)), "--json"});
    ASSERT_TRUE(gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000))
        << "the run did not start";
    ASSERT_TRUE(gw.wait_for(
        [&](const Json::Value&) { return said(gw, "error", "not stored until there is room"); },
        20000))
        << "the history did not say it waits for room";
    const size_t before = gw.named("record").size();
    ASSERT_TRUE(gw.wait_for(
        [&](const Json::Value&) { return gw.named("record").size() >= before + 10; }, 20000))
        << "polling stopped";
    auto published = [&](const std::string& topic) {
        for (const auto& r : sub.received())
            if (r.topic == std::string(kPrefix) + topic) return true;
        return false;
    };
    for (int i = 0; i < 100 && !(published("/1/state") && published("/1/availability")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(published("/1/state") && published("/1/availability") && published("/status"));
    EXPECT_TRUE(record_seqs(sub.received()).empty()) << "records sent that were never stored";

    // Room comes back while the broker is away: the history stores before
    // the uplink can open it, and the uplink is new to it.
    broker.stop();
    ASSERT_TRUE(gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "dropped"); }, 20000));
    disk.make_room();
    ASSERT_TRUE(gw.wait_for(
        [&](const Json::Value&) { return said(gw, "warning", "there is room again"); }, 20000));
    ASSERT_TRUE(stored(gw, 20, 20000));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(gw.wait_for(
        [&](const Json::Value&) { return record_seqs(sub.received())[1].size() >= 20; }, 60000))
        << "no stored record was sent after room came back";
    gw.stop(SIGTERM);
    gw.finish(20000);
    size_t uplink_words = 0;
    for (const auto& e : gw.named("warning"))
        uplink_words += e["message"].asString().find("records wait in it") != std::string::npos;
    EXPECT_EQ(uplink_words, 1u);
    EXPECT_TRUE(said(gw, "warning", disk.db()));
    kovrin::gw::HistoryStore h(disk.db(), true);
    EXPECT_EQ(records_sent(gw), static_cast<uint64_t>(h.newest_seq(1))) << "none sent twice";
    expect_every_row_in_order(disk.db(), sub, {1});
}
}  // namespace
