// The runner as it is used day to day: clean event lines, restarts on one
// history, failed polls, values lines, history queries and configuration help.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "e2e_support.h"

namespace {
// Standard error joined to the output, through a shell (and the emulator,
// when there is one).
Finished run_with_stderr(const std::vector<std::string>& args, int timeout_ms = 20000) {
    std::string script = "exec $KOVRIN_EXEC_WRAPPER \"$0\"";
    for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv{"/bin/sh", "-c", script + " 2>&1", gw_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, timeout_ms);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(DailyUse, JsonRunPrintsNothingButEvents) {
    TempDir tmp;
    SimProcess sim(sim_path(), {"--seed", "3"});
    Runner gw({"run", "--config", tmp.write("gw.json", one_meter_json(sim.port())), "--cycles", "2",
               "--json"});
    ASSERT_EQ(gw.finish(20000), 0);
    EXPECT_EQ(gw.named("record").size(), 2u);
    EXPECT_TRUE(gw.other_lines.empty()) << gw.other_lines.front();
}

TEST(DailyUse, RestartOnOneHistoryStoresNoReplayAndRaisesNoOldAlarm) {
    TempDir tmp;
    const std::string db = tmp.path("history.db");
    Registers profile = distinct_profile();  // phase A at 220.0 V
    SimProcess sim(sim_path(), {"--profile", tmp.write("p.json", profile_json(profile))});
    Json::Value meter = meter_config(sim.port());
    meter["signals"]["110200010010"]["config"] = 1;
    meter["signals"]["110200010010"]["threshold"] = 210.0;  // over it from the start
    Json::Value meters;
    meters.append(meter);
    const std::string cfg = tmp.write("gw.json", config_json(meters, db));

    std::vector<std::vector<Json::Value>> runs;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Runner gw({"run", "--config", cfg, "--cycles", "2", "--json"});
        ASSERT_EQ(gw.finish(20000), 0);
        runs.push_back(gw.events);
        const auto counters = gw.named("counters");
        ASSERT_EQ(counters.size(), 1u);
        EXPECT_EQ(counters[0]["cycles"].asInt(), 2);
        const auto alarms = gw.named("alarm");
        ASSERT_EQ(alarms.size(), 1u);  // raised once, by a live cycle
        EXPECT_FALSE(alarms[0].isMember("reloaded"));
    }
    // The second run: reloaded until its first cycle of its own, then fresh.
    std::vector<std::string> states;
    for (const auto& e : runs[1])
        if (e["event"].asString() == "status") states.push_back(e["state"].asString());
    EXPECT_EQ(states, (std::vector<std::string>{"reloaded", "fresh"}));

    const Finished csv = run_program({gw_path(), "history", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.out;
    EXPECT_EQ(lines_of(csv.out).size(), 1u + 4u) << csv.out;  // header and 2 + 2 rows
}

TEST(DailyUse, FailedPollBeforeAControlCodeIsAnErrorWithItsReason) {
    TempDir tmp;
    SimProcess sim(sim_path(), {"--fault", "silent:1"});
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        std::vector<std::string> args{"control", "--config", cfg, "--code", "801", "--poll"};
        if (*json) args.push_back(json);
        const Finished f = run_with_stderr(args);
        EXPECT_EQ(f.status, 1) << f.out;
        EXPECT_NE(f.out.find("the poll completed no cycle"), std::string::npos) << f.out;
        EXPECT_EQ(f.out.find("null"), std::string::npos) << f.out;
    }
}
}  // namespace

namespace {
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, ',');) out.push_back(c);
    return out;
}

TEST(DailyUse, ScaledHistoryHoldsTheValuesOfTheRecordsReport) {
    TempDir tmp;
    const std::string db = tmp.path("history.db");
    SimProcess sim(sim_path(),
                   {"--profile", tmp.write("p.json", profile_json(distinct_profile()))});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    const std::string cfg = tmp.write("gw.json", config_json(meters, db));
    Runner gw({"run", "--config", cfg, "--cycles", "1", "--json"});
    ASSERT_EQ(gw.finish(20000), 0);
    const auto values = gw.named("values");
    ASSERT_EQ(values.size(), 1u);

    const Finished csv = run_program({gw_path(), "history", "-c", cfg, "--scaled", "--last", "1"});
    ASSERT_EQ(csv.status, 0) << csv.out;
    const auto lines = lines_of(csv.out);
    ASSERT_EQ(lines.size(), 2u) << csv.out;
    const auto header = cells(lines[0]);
    const auto row = cells(lines[1]);
    ASSERT_EQ(header.size(), row.size());
    EXPECT_EQ(header[3], "pt");
    EXPECT_EQ(header[5], "ua_v (V)");
    EXPECT_EQ(row[2], "1");  // device_id
    // stored_at: ISO 8601 with its offset
    EXPECT_EQ(row[1].size(), 25u) << row[1];
    EXPECT_EQ(row[1][10], 'T');
    size_t compared = 0;
    for (size_t i = 3; i < header.size(); ++i) {
        const std::string key = header[i].substr(0, header[i].find(' '));
        ASSERT_TRUE(values[0]["values"].isMember(key)) << key;
        EXPECT_FLOAT_EQ(std::stof(row[i]), values[0]["values"][key].asFloat()) << key;
        ++compared;
    }
    EXPECT_EQ(compared, 43u);
}
}  // namespace
