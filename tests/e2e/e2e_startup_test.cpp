// Start-up on a gateway as it is: an adapter plugged in later, a history
// that is damaged or cannot grow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "e2e_support.h"
#include "gw/outputs/history_output.h"

using namespace kovrin::gw;

namespace {
std::string config_with_history(const std::string& port, const std::string& db) {
    Json::Value meters;
    meters.append(meter_config(port));
    return config_json(meters, db);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Json::Value> events_in(const std::string& out, const std::string& kind) {
    std::vector<Json::Value> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json::Value v;
        if (!line.empty() && line[0] == '{' && Json::Reader().parse(line, v) &&
            v["event"].asString() == kind)
            found.push_back(v);
    }
    return found;
}

// A port that is not there at start-up: the stored record is reloaded, the
// meter goes stale, errors name the port, and once the port appears the
// meter is polled.
TEST(EndToEnd, PortMissingAtStartIsWaitedFor) {
    TempDir tmp;
    SimProcess sim(sim_path());
    const std::string db = tmp.path("h.db");
    ASSERT_EQ(
        run_program({gw_path(), "run", "--config",
                     tmp.write("first.json", config_with_history(sim.port(), db)), "--cycles", "1"})
            .status,
        0);
    const std::string late = tmp.path("ttyLATE");
    Runner gw({"run", "--config", tmp.write("gw.json", config_with_history(late, db)), "--json",
               "--test-clock-step", "31"});
    ASSERT_TRUE(gw.wait_for("loaded", "", "", 20000));
    ASSERT_TRUE(gw.wait_for(
        [&](const Json::Value& e) {
            return e["event"] == "error" && e["message"].asString().find(late) != std::string::npos;
        },
        20000));
    ASSERT_TRUE(gw.wait_for("status", "status", "数据已超时", 20000));
    std::filesystem::create_symlink(sim.port(), late);
    ASSERT_TRUE(gw.wait_for(
        [](const Json::Value& e) { return e["event"] == "record" && !e.isMember("reloaded"); },
        60000));
    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(20000), 0);
}

// A file that is not a database: polling goes on without a history, one
// error a minute says so, and the file is left for inspection.
TEST(EndToEnd, CorruptHistoryIsLeftAloneAndPollingGoesOn) {
    TempDir tmp;
    SimProcess sim(sim_path());
    std::string junk;
    for (int i = 0; i < 200; ++i) junk += "not a database, line " + std::to_string(i) + "\n";
    const std::string db = tmp.write("h.db", junk);
    const Finished f =
        run_program({"/bin/sh", "-c",
                     "exec $KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" --cycles 3 --json 2>&1",
                     gw_path(), tmp.write("gw.json", config_with_history(sim.port(), db))});
    EXPECT_EQ(f.status, 1) << f.out;
    EXPECT_EQ(events_in(f.out, "record").size(), 3u);
    const auto errors = events_in(f.out, "error");
    ASSERT_EQ(errors.size(), 1u) << f.out;
    EXPECT_NE(errors[0]["message"].asString().find("nothing is stored"), std::string::npos);
    EXPECT_NE(f.out.find("3 records not stored"), std::string::npos) << f.out;
    EXPECT_EQ(file_text(db), junk);
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
}

// A file-size limit stops the history from growing, not the runner.
TEST(EndToEnd, FileSizeLimitLosesRecordsNotTheRun) {
    TempDir tmp;
    SimProcess sim(sim_path());
    const std::string db = tmp.path("h.db");
    { HistoryStore created(db); }
    // 64 blocks of 512 bytes: the database, its shared memory and a few
    // journal pages; every cycle is committed on its own, and 40 of them
    // take more.
    const std::string config =
        "{\"history_commit_ms\":0," + config_with_history(sim.port(), db).substr(1);
    const Finished f =
        run_program({"/bin/sh", "-c",
                     "ulimit -f 64; exec $KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" --cycles "
                     "40 --json 2>&1",
                     gw_path(), tmp.write("gw.json", config)});
    EXPECT_EQ(f.status, 1) << f.out;
    EXPECT_EQ(events_in(f.out, "record").size(), 40u);
    const auto errors = events_in(f.out, "error");
    ASSERT_FALSE(errors.empty()) << f.out;
    EXPECT_NE(errors[0]["message"].asString().find("history"), std::string::npos);
    EXPECT_NE(f.out.find("records not stored"), std::string::npos) << f.out;
}
}  // namespace

namespace {
// "history_values" reaches the store a run writes: which of a meter's rows
// keep the report's values (a row comes with them when its report changed,
// at most once a second).
TEST(EndToEnd, HistoryValuesSettingChoosesTheRowsThatKeepValues) {
    const struct {
        const char* setting;  // nullptr: left out
        bool every_report;
    } cases[] = {{nullptr, false}, {"every_3_min", false}, {"every_record", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "default");
        TempDir tmp;
        SimProcess sim(sim_path());
        const std::string db = tmp.path("h.db");
        std::string config = config_with_history(sim.port(), db);
        if (c.setting)
            config = "{\"history_values\":\"" + std::string(c.setting) + "\"," + config.substr(1);
        // Over two seconds of cycles: three reports or more.
        const Finished f = run_program({gw_path(), "run", "--config", tmp.write("gw.json", config),
                                        "--cycles", "120", "--json"},
                                       60000);
        ASSERT_EQ(f.status, 0) << f.out;
        const size_t reports = events_in(f.out, "values").size();
        ASSERT_GE(reports, 3u) << f.out;
        size_t rows = 0, valued = 0;
        HistoryStore(db, true).each(-1, [&](const StoredRecord& r) {
            ++rows;
            valued += !r.numbers.empty();
        });
        EXPECT_EQ(rows, 120u);
        // A run of a few seconds lies within one span of 3 minutes, or two.
        if (c.every_report)
            EXPECT_EQ(valued, reports);
        else
            EXPECT_TRUE(valued == 1 || valued == 2) << valued;
    }
}
}  // namespace
