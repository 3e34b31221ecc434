// Alarms and staleness follow the simulated meter while the runner runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "e2e_support.h"

namespace {
constexpr const char* kOverVoltage = "110200010010";

TEST_P(OnEveryLink, AlarmRaisedWhenVoltageCrossesItsThresholdAndClearedWhenItReturns) {
    TempDir tmp;
    Registers profile = distinct_profile();
    SimProcess sim(sim_path(),
                   on_link(GetParam(), {"--profile", tmp.write("p.json", profile_json(profile))}));
    Json::Value meters;
    Json::Value m = meter_config(sim.port());
    m["signals"][kOverVoltage]["config"] = 1;
    m["signals"][kOverVoltage]["threshold"] = 240.0;
    meters.append(m);
    const std::string db = tmp.path("history.db");
    Runner gw({"run", "--config", tmp.write("gw.json", config_json(meters, db)), "--json"});

    auto is_threshold = [](bool active) {
        return [active](const Json::Value& e) {
            return e["event"].asString() == "threshold" && e["active"].asBool() == active;
        };
    };
    const auto quiet = gw.wait_for(is_threshold(false), 10000);
    ASSERT_TRUE(quiet);
    EXPECT_EQ((*quiet)["signal_id"].asString(), kOverVoltage);
    EXPECT_EQ((*quiet)["text"].asString(), "001#低压配电屏A相电压过高");
    EXPECT_EQ((*quiet)["value"].asString(), "220");
    EXPECT_EQ((*quiet)["level"].asInt(), 1);

    ASSERT_EQ(sim.command("set 4096 24550"), "ok");
    const auto raised = gw.wait_for("alarm", "state", "raised", 10000);
    ASSERT_TRUE(raised);
    EXPECT_EQ((*raised)["signal_id"].asString(), kOverVoltage);
    EXPECT_EQ((*raised)["value"].asString(), "245.5");
    ASSERT_TRUE(gw.wait_for(is_threshold(true), 5000));  // reported again, not raised again

    ASSERT_EQ(sim.command("set 4096 22000"), "ok");
    const auto cleared = gw.wait_for("alarm", "state", "cleared", 10000);
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["value"].asString(), "220");

    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(10000), 0);
    EXPECT_EQ(gw.named("alarm").size(), 2u);
    EXPECT_EQ(gw.named("counters").size(), 1u);
    // Closed cleanly: the write-ahead log was folded back into the database.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    EXPECT_EQ(run_program({gw_path(), "history", "--db", db}).status, 0);
}

// A signal with "confirm_cycles" is raised by the runner only at its third
// report over the threshold; the plug-in's level reports come every cycle.
TEST(EndToEnd, AlarmRaisedOnlyOnceItsConfirmCyclesAgree) {
    TempDir tmp;
    Registers profile = distinct_profile();
    profile[4096] = 24550;  // phase A at 245.5 V, over its threshold from the start
    SimProcess sim(sim_path(), {"--profile", tmp.write("p.json", profile_json(profile))});
    Json::Value meters;
    Json::Value m = meter_config(sim.port());
    m["signals"][kOverVoltage]["config"] = 1;
    m["signals"][kOverVoltage]["threshold"] = 240.0;
    m["signals"][kOverVoltage]["confirm_cycles"] = 3;
    meters.append(m);
    const std::string cfg = tmp.write("gw.json", config_json(meters));

    const Finished check = run_program({gw_path(), "check", "--config", cfg});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("threshold 240  confirmed after 3 cycles"), std::string::npos)
        << check.out;
    const struct {
        const char* cycles;
        size_t alarms;
    } runs[] = {{"2", 0}, {"3", 1}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.cycles);
        Runner gw({"run", "--config", cfg, "--cycles", r.cycles, "--json"});
        ASSERT_EQ(gw.finish(20000), 0);
        const auto thresholds = gw.named("threshold");
        EXPECT_EQ(thresholds.size(), static_cast<size_t>(std::stoi(r.cycles)));
        for (const auto& t : thresholds) EXPECT_TRUE(t["active"].asBool());
        const auto alarms = gw.named("alarm");
        ASSERT_EQ(alarms.size(), r.alarms);
        if (r.alarms) {
            EXPECT_EQ(alarms[0]["state"].asString(), "raised");
            EXPECT_EQ(alarms[0]["value"].asString(), "245.5");
        }
    }
}

// The meter's 60 s limit stays; the runner's test option moves the last
// completion 25 s into the past for every poll that completes nothing, so
// the plug-in sees a minute go by in a few polls.
TEST(EndToEnd, SilentMeterTurnsStaleAndFreshAgainWhenItAnswers) {
    TempDir tmp;
    SimProcess sim(sim_path(), {"--seed", "3"});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    meters[0]["timeout_ms"] = 100;
    Runner gw({"run", "--config", tmp.write("gw.json", config_json(meters)), "--json",
               "--test-clock-step", "25"});
    ASSERT_TRUE(gw.wait_for("status", "status", "不支持变量", 10000));
    ASSERT_EQ(sim.command("silent on"), "ok");
    ASSERT_TRUE(gw.wait_for("status", "status", "数据已超时", 10000));
    ASSERT_EQ(sim.command("silent off"), "ok");
    ASSERT_TRUE(gw.wait_for("status", "status", "不支持变量", 10000));
    gw.stop(SIGINT);
    EXPECT_EQ(gw.finish(10000), 0);

    std::vector<std::string> statuses;
    for (const auto& e : gw.named("status")) statuses.push_back(e["status"].asString());
    EXPECT_EQ(statuses, (std::vector<std::string>{"不支持变量", "数据已超时", "不支持变量"}));
    // Stale at the third poll without a cycle (75 s), not at the second (50 s).
    size_t stale_at = 0, last_record = 0;
    for (size_t i = 0; i < gw.events.size(); ++i) {
        const std::string kind = gw.events[i]["event"].asString();
        if (kind == "record" && !stale_at) last_record = i;
        if (kind == "status" && gw.events[i]["status"].asString() == "数据已超时") stale_at = i;
    }
    int failed_polls = 0;
    for (size_t i = last_record; i < stale_at; ++i)
        if (gw.events[i]["event"].asString() == "error") ++failed_polls;
    EXPECT_EQ(failed_polls, 3);
}
}  // namespace
