// The runner as a process among others: closed or failing standard output,
// signals, a stop in the middle of a cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "batch/batch_codec.h"
#include "e2e_support.h"
#include "gw/outputs/history_output.h"

using namespace kovrin::gw;

namespace {
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t stored_records(const std::string& db) {
    size_t n = 0;
    try {
        const HistoryStore store(db, true);
        store.each(-1, [&](const StoredRecord&) { ++n; });
    } catch (const HistoryError&) {
    }
    return n;
}

std::string config_with_history(const std::string& port, const std::string& db) {
    Json::Value meters;
    meters.append(meter_config(port));
    return config_json(meters, db);
}

// Started with standard output closed, the runner must not let the serial
// port (or anything else) become descriptor 1: its events would go onto the
// line. It polls, and says at the end that nothing was shown.
TEST(EndToEnd, ClosedStandardOutputIsNotTheLine) {
    TempDir tmp;
    // No history: SQLite would keep descriptors 0-2 away from its files.
    const std::string snaps = tmp.path("snapshots.jsonl");
    SimProcess sim(sim_path(), {"--snapshots", snaps});
    ChildProcess gw({"/bin/sh", "-c",
                     "exec $KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" --json 2>&1 >&-",
                     gw_path(), tmp.write("gw.json", one_meter_json(sim.port()))});
    for (int i = 0; i < 200 && read_snapshots(snaps).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(read_snapshots(snaps).size(), 3u);
    char target[PATH_MAX] = {};
    const std::string fd1 = "/proc/" + std::to_string(gw.pid()) + "/fd/1";
    ASSERT_GT(readlink(fd1.c_str(), target, sizeof target - 1), 0);
    EXPECT_NE(std::string(target), sim.port());
    gw.signal(SIGTERM);
    std::string said;
    while (auto line = gw.read_line(5000)) said += *line + "\n";
    EXPECT_EQ(gw.wait(10000), 1);
    EXPECT_NE(said.find("standard output is closed"), std::string::npos) << said;
}

// A standard output that fails is an error on standard error and status 1;
// a reader that went away stops the run at once.
TEST(EndToEnd, FailingStandardOutputEndsWithStatusOne) {
    TempDir tmp;
    SimProcess sim(sim_path());
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    struct Case {
        const char* name;
        const char* script;  // $0 runner, $1 configuration, $2 error file, $3 status file
        const char* message;
    };
    const Case cases[] = {
        {"full device",
         "$KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" --cycles 2 --json >/dev/full 2>\"$2\"; "
         "echo $? >\"$3\"",
         "No space left"},
        // No cycle limit: only the broken pipe ends it.
        {"reader gone",
         "($KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" --json 2>\"$2\"; echo $? >\"$3\") | "
         "head -n 1 >/dev/null",
         "Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = tmp.path("err"), status = tmp.path("status");
        std::filesystem::remove(status);
        run_program({"/bin/sh", "-c", c.script, gw_path(), cfg, err, status}, 30000);
        EXPECT_EQ(slurp(status), "1\n") << slurp(err);
        EXPECT_NE(slurp(err).find(c.message), std::string::npos) << slurp(err);
    }
}

// A history far longer than a pipe holds.
std::string long_history(const TempDir& tmp) {
    const std::string db = tmp.path("long.db");
    HistoryStore store(db);
    std::vector<NewRecord> records(5000);
    for (NewRecord& r : records) {
        r.device_id = 1;
        r.bytes.assign(113, 0x11);
    }
    store.add(records);
    return db;
}

// A batch payload of as many records, for `decode`.
std::string long_batch(const TempDir& tmp) {
    kovrin::batch::Batch b;
    b.device_id = 1;
    for (int64_t seq = 1; seq <= 5000; ++seq)
        b.records.push_back(
            {seq, 1767225600000 + seq * 1000, std::vector<unsigned char>(113, 0x11)});
    std::vector<unsigned char> payload;
    std::string why;
    EXPECT_TRUE(kovrin::batch::encode(b, payload, why)) << why;
    return tmp.write("batch", std::string(payload.begin(), payload.end()));
}

// A reader that takes the first lines and closes the pipe (`| head -1`)
// ends the data commands quietly, with status 0, as a pipeline expects.
TEST(EndToEnd, DataCommandsEndQuietlyWhenTheirReaderLeaves) {
    TempDir tmp;
    const std::string db = long_history(tmp);
    const std::string payload = long_batch(tmp);
    struct Case {
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"records", "history --db \"$1\""},
        {"scaled records", "history --db \"$1\" --scaled"},
        {"a batch's records", "decode <\"$4\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = tmp.path("err"), status = tmp.path("status");
        std::filesystem::remove(status);
        const std::string script = std::string("($KOVRIN_EXEC_WRAPPER \"$0\" ") + c.args +
                                   " 2>\"$2\"; echo $? >\"$3\") | head -n 1 >/dev/null";
        run_program({"/bin/sh", "-c", script, gw_path(), db, err, status, payload}, 30000);
        EXPECT_EQ(slurp(status), "0\n") << slurp(err);
        EXPECT_EQ(slurp(err).find("cannot write"), std::string::npos) << slurp(err);
    }
}

// SIGINT stops the run as SIGTERM does (counters shown, the journal folded
// into the database); SIGUSR1 and SIGALRM change nothing.
TEST(EndToEnd, StopSignalsEndTheRunCleanlyAndOthersAreIgnored) {
    for (int stop : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(stop));
        TempDir tmp;
        SimProcess sim(sim_path());
        const std::string db = tmp.path("h.db");
        Runner gw({"run", "--config", tmp.write("gw.json", config_with_history(sim.port(), db)),
                   "--json"});
        ASSERT_TRUE(gw.wait_for("record", "", "", 20000));
        gw.stop(SIGUSR1);
        gw.stop(SIGALRM);
        ASSERT_TRUE(gw.wait_for("record", "", "", 20000));
        ASSERT_TRUE(gw.wait_for("record", "", "", 20000));
        gw.stop(stop);
        EXPECT_EQ(gw.finish(20000), 0);
        EXPECT_EQ(gw.named("counters").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
        EXPECT_GE(stored_records(db), 3u);
    }
}

// A stop asked for in the middle of a cycle takes effect before the next
// exchange, not after the cycle's six.
TEST(EndToEnd, StopBreaksACycleOffBetweenExchanges) {
    TempDir tmp;
    SimProcess sim(sim_path());
    Json::Value meters;
    Json::Value m = meter_config(sim.port());
    m["pause_ms"] = 300;  // a cycle of six exchanges takes 1.8 s
    meters.append(m);
    Runner gw({"run", "--config", tmp.write("gw.json", config_json(meters)), "--json"});
    ASSERT_TRUE(gw.wait_for("record", "", "", 20000));
    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(20000), 0);
    const auto counters = gw.named("counters");
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0]["cycles"].asInt(), 1);
    EXPECT_LE(counters[0]["requests"].asInt(), 8);
}

// A meter that never answers, with the longest time-out: a stop still ends
// the run at once, not after the wait.
TEST(EndToEnd, StopEndsTheRunWithoutWaitingOutATimeOut) {
    TempDir tmp;
    const std::string snaps = tmp.path("snapshots.jsonl");
    SimProcess sim(sim_path(), {"--fault", "silent:1", "--snapshots", snaps});
    Json::Value meters;
    Json::Value m = meter_config(sim.port());
    m["timeout_ms"] = 60000;
    meters.append(m);
    Runner gw({"run", "--config", tmp.write("gw.json", config_json(meters)), "--json"});
    for (int i = 0; i < 200 && read_snapshots(snaps).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(read_snapshots(snaps).empty());  // the first request is out
    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(10000), 0);
    EXPECT_EQ(gw.named("counters").size(), 1u);
}
}  // namespace
