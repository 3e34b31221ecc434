// Records, reports and history over a real RTU exchange with the simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "e2e_support.h"

namespace {
// Runs once per link in kAllLinks, with three cycles against a fixed register profile, so the
// expected values are known beforehand and every cycle must give the same words.
TEST_P(OnEveryLink, RecordsEqualTheSimulatorsRegisters) {
    TempDir tmp;
    const Registers profile = distinct_profile();
    SimProcess sim(
        sim_path(),
        on_link(GetParam(), {"--profile", tmp.write("profile.json", profile_json(profile))}));
    Json::Value meters;
    meters.append(meter_config(sim.port(), 3));
    const std::string db = tmp.path("history.db");
    Runner gw({"run", "--config", tmp.write("gw.json", config_json(meters, db)), "--cycles", "3",
               "--json"});
    ASSERT_EQ(gw.finish(20000), 0);

    const auto records = gw.named("record");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r["device_id"].asInt(), 3);
        EXPECT_EQ(r["data_id"].asInt(), 5156);
        // 226 hex digits are 113 bytes. The first four, 03 00 00 00, are the device id 3 with its
        // low byte first. The length is asserted before the digits are picked apart.
        ASSERT_EQ(r["hex"].asString().size(), 226u);
        EXPECT_EQ(r["hex"].asString().substr(0, 8), "03000000");
        EXPECT_EQ(record_words(r["hex"].asString()), expected_words(profile));
    }
    EXPECT_EQ(gw.named("history").size(), 3u);
    EXPECT_TRUE(gw.named("error").empty());

    // A report when its text changed (at most once a second of the device's
    // clock), in engineering units.
    const auto reports = gw.named("report");
    // Three cycles give at least the first report and at most one each. The lower bound also keeps
    // reports.back() below valid.
    ASSERT_GE(reports.size(), 1u);
    ASSERT_LE(reports.size(), 3u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_NE(reports[i]["text"], reports[i - 1]["text"]);
    EXPECT_EQ(gw.named("values").size(), reports.size());
    Json::Value report;
    // The event's text member is itself a JSON document held in a string, so it needs a second
    // parse.
    ASSERT_TRUE(Json::Reader().parse(reports.back()["text"].asString(), report));
    EXPECT_EQ(report["CT"].asInt(), 20);
    EXPECT_FLOAT_EQ(report["A相电压"].asFloat(), 220.0f);
    EXPECT_FLOAT_EQ(report["频率"].asFloat(), 50.01f);
    EXPECT_FLOAT_EQ(report["A相相角"].asFloat(), 120.3f);

    const auto counters = gw.named("counters");
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0]["cycles"].asInt(), 3);
    // Three cycles of six requests each; a repeated request would push the count above 18.
    EXPECT_EQ(counters[0]["requests"].asInt(), 18);
    EXPECT_EQ(counters[0]["errors"].asInt(), 0);

    // The history decodes to the same registers, pairs high word first.
    const Finished csv = run_program({gw_path(), "history", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.out;
    std::istringstream lines(csv.out);
    std::string header, row;
    std::getline(lines, header);
    // rfind with position 0 matches only at the start, so this pins the order of the leading
    // columns that the row check below relies on.
    EXPECT_EQ(header.rfind("row,stored_at,device_id,pt,ct,ua,", 0), 0u) << header;
    int rows = 0;
    while (std::getline(lines, row)) {
        ++rows;
        // The commas at both ends make whole fields match: device_id 3, pt 10000, ct 200000, ua
        // 22000. The history keeps raw register values, where the report above shows ct as 20 and
        // ua as 220.0.
        EXPECT_NE(row.find(",3,10000,200000,22000,22007,"), std::string::npos) << row;
    }
    EXPECT_EQ(rows, 3);
}

// The registers change between cycles here, so a record pieced together from two snapshots, or one
// skipped or repeated, would not match the snapshot of the same index.
TEST(EndToEnd, LiveRecordsEachEqualOneSnapshotOfTheSimulator) {
    TempDir tmp;
    const std::string snaps = tmp.path("snapshots.jsonl");
    SimProcess sim(sim_path(), {"--seed", "7", "--snapshots", snaps});
    Runner gw({"run", "--config", tmp.write("gw.json", one_meter_json(sim.port())), "--cycles", "4",
               "--json"});
    ASSERT_EQ(gw.finish(20000), 0);
    // Stopped before its snapshot file is read, so that nothing is still being written to it.
    sim.stop();
    const auto snapshots = read_snapshots(snaps);
    const auto records = gw.named("record");
    ASSERT_EQ(records.size(), 4u);
    // There may be more snapshots than records, but fewer than four would make the indexing below
    // run past the end.
    ASSERT_GE(snapshots.size(), 4u);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(record_words(records[i]["hex"].asString()), expected_words(snapshots[i]))
            << "cycle " << i;
    // Guards the test itself: with registers that stood still, the comparisons above would pass
    // whichever snapshot a record came from.
    EXPECT_NE(expected_words(snapshots[0]), expected_words(snapshots[3]));
}

// Two runs share one database: the first fills it from an answering meter, the second has a silent
// one, so whatever it shows must come from the history.
TEST(EndToEnd, StartUpHandsBackTheLastStoredRecord) {
    TempDir tmp;
    const std::string db = tmp.path("history.db");
    Registers profile = distinct_profile();
    std::string last_hex;
    {
        SimProcess sim(sim_path(), {"--profile", tmp.write("p.json", profile_json(profile))});
        Json::Value meters;
        meters.append(meter_config(sim.port()));
        Runner gw({"run", "--config", tmp.write("gw1.json", config_json(meters, db)), "--cycles",
                   "2", "--json"});
        ASSERT_EQ(gw.finish(20000), 0);
        ASSERT_EQ(gw.named("record").size(), 2u);
        last_hex = gw.named("record").back()["hex"].asString();
        // The database was new, so there was nothing to hand back.
        EXPECT_TRUE(gw.named("loaded").empty());
    }
    // A meter that never answers: all the runner has is the stored record.
    SimProcess sim(sim_path(), {"--fault", "silent:1"});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    // No cycle limit, so the run goes on until the SIGTERM below.
    Runner gw({"run", "--config", tmp.write("gw2.json", config_json(meters, db)), "--json"});
    const auto loaded = gw.wait_for("loaded", "", "", 10000);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["hex"].asString(), last_hex);
    const auto record = gw.wait_for("record", "", "", 5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(record_words((*record)["hex"].asString()), expected_words(profile));
    ASSERT_TRUE(gw.wait_for("report", "", "", 5000));
    EXPECT_TRUE(gw.wait_for("status", "status", "不支持变量", 5000));
    ASSERT_TRUE(gw.wait_for("error", "", "", 5000));
    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(10000), 0);
    // The one record is the stored one; failed polls must not show it again.
    EXPECT_EQ(gw.named("record").size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(EndToEnd, OnEveryLink, testing::ValuesIn(kAllLinks),
                         [](const testing::TestParamInfo<Link>& info) {
                             // The link's name becomes the test's suffix; GoogleTest needs these
                             // to be unique and free of spaces and punctuation.
                             return link_name(info.param);
                         });
}  // namespace
