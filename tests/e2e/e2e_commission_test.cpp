// Commissioning a line: the round `check` and `status` predict against the
// round measured on a simulator paced at the line's speed; `scan` sweeping
// speeds and parities; `scan` on a port a runner holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {
Json::Value parsed(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// `kovrin-gw ARGS`, standard error joined to the output.
Finished gw(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" \"$@\" 2>&1",
                                  gw_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 120000);
}

// `meters` meters on `port`, slaves 1.., at `baud`.
std::string line_config(TempDir& tmp, const std::string& port, int meters, int baud,
                        int interval_ms) {
    Json::Value list;
    for (int id = 1; id <= meters; ++id) {
        Json::Value m = meter_config(port, id);
        m["slave"] = id;
        m["baud"] = baud;
        list.append(m);
    }
    Json::Value doc = parsed(config_json(list, {}, interval_ms));
    doc["control_socket"] = tmp.path("ctl.sock");
    return tmp.write("gw.json", Json::FastWriter().write(doc));
}

// The round check predicts for the configuration's one line, in ms.
long predicted(const std::string& check_out) {
    std::smatch m;
    if (!std::regex_search(check_out, m, std::regex("round about (\\d+) ms"))) return -1;
    return std::stol(m[1]);
}

class RoundEstimate : public testing::TestWithParam<int> {};

// Three meters on a line paced at the speed: the prediction of check, and
// the same figure in status, within 15 % of the round the runner measures
// (the median of several rounds' bus load).
TEST_P(RoundEstimate, IsWithinFifteenPercentOfTheMeasuredRound) {
    // An emulated runner spends its own time on each exchange: the round
    // it measures is the emulator's.
    if (std::getenv("KOVRIN_EXEC_WRAPPER")) GTEST_SKIP() << "measured natively only";
    const int baud = GetParam();
    SimProcess sim(sim_path(), {"--slaves", "1-3", "--pace", "--baud", std::to_string(baud)});
    TempDir tmp;
    const std::string cfg = line_config(tmp, sim.port(), 3, baud, 1000);
    const Finished check = gw({"check", "--config", cfg});
    ASSERT_EQ(check.status, 0) << check.out;
    const long estimate = predicted(check.out);
    ASSERT_GT(estimate, 0) << check.out;

    Runner run({"run", "--config", cfg, "--json", "--test-counters-ms", "500"});
    std::vector<double> rounds;
    while (rounds.size() < 9) {
        const auto c = run.wait_for("counters", "device_id", "1", 30000);
        ASSERT_TRUE(c) << "no counters";
        if ((*c)["cycles"].asInt() >= 2) rounds.push_back((*c)["bus_load"].asDouble() * 1000);
    }
    const Finished status = gw({"status", "--config", cfg, "--json"});
    ASSERT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(parsed(status.out)["lines"][0]["estimate_ms"].asInt64(), estimate) << status.out;
    run.stop(SIGTERM);
    EXPECT_EQ(run.finish(30000), 0);

    std::sort(rounds.begin(), rounds.end());
    const double measured = rounds[rounds.size() / 2];
    EXPECT_LE(std::fabs(estimate - measured), 0.15 * measured)
        << "predicted " << estimate << " ms, measured " << measured << " ms at " << baud;
}

INSTANTIATE_TEST_SUITE_P(Paced, RoundEstimate, testing::Values(9600, 38400),
                         [](const testing::TestParamInfo<int>& p) {
                             return "baud" + std::to_string(p.param);
                         });

// Forty meters at 9600 baud do not fit a second: check says so and by how
// much, near the 9163 ms such a line was measured at, and the
// configuration is still usable.
TEST(Commissioning, CheckSaysWhenTheRoundDoesNotFitTheInterval) {
    TempDir tmp;
    const std::string cfg = line_config(tmp, tmp.path("ttyUSB9"), 40, 9600, 1000);
    const Finished check = gw({"check", "--config", cfg});
    EXPECT_EQ(check.status, 0) << check.out;
    const long estimate = predicted(check.out);
    EXPECT_LE(std::labs(estimate - 9163), 9163 * 15 / 100) << check.out;
    EXPECT_NE(check.out.find("DOES NOT FIT the 1000 ms interval, by " +
                             std::to_string(estimate - 1000) + " ms"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("warning: line " + tmp.path("ttyUSB9") + ": a round of its 40 meters"),
              std::string::npos)
        << check.out;
}

// A sweep finds a slave at a speed and parity other than the defaults and
// names them; a sweep that leaves them out finds nothing.
TEST(Commissioning, ScanSweepFindsASlaveAtItsSpeedAndParity) {
    SimProcess sim(sim_path(),
                   {"--slave", "3", "--baud", "19200", "--parity", "O", "--strict-line"});
    struct Case {
        const char* name;
        const char* bauds;
        const char* parities;
        int status;
        const char* out;
    };
    const Case cases[] = {
        {"both swept", "9600,19200", "N,O", 0, "slave 3 answers at 19200 baud 8O1\n"},
        {"parity left out", "9600,19200", "N", 1, ""},
        {"speed left out", "9600,38400", "N,E,O", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished f =
            run_program({gw_path(), "scan", "--port", sim.port(), "--slaves", "3-4", "--baud",
                         c.bauds, "--parity", c.parities, "--timeout-ms", "100"});
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.out, c.out);
    }
}

// A port a runner holds: scan says at once who holds it and how to scan,
// rather than waiting to open it again.
TEST(Commissioning, ScanOfAHeldPortNamesTheHolder) {
    SimProcess sim(sim_path());
    TempDir tmp;
    const std::string cfg = line_config(tmp, sim.port(), 1, 9600, 200);
    Runner run({"run", "--config", cfg, "--json"});
    ASSERT_TRUE(run.wait_for("record", "device_id", "1", 20000));
    const Finished scan = gw({"scan", "--port", sim.port(), "--slaves", "1"});
    EXPECT_EQ(scan.status, 1) << scan.out;
    // The holder by its process name (kovrin-gw, or its emulator's) and pid.
    EXPECT_TRUE(std::regex_search(scan.out, std::regex("is held by \\S+ \\(pid [0-9]+\\)")))
        << scan.out;
    EXPECT_NE(scan.out.find("stop the runner"), std::string::npos) << scan.out;
    EXPECT_EQ(scan.out.find("next attempt"), std::string::npos) << scan.out;
    run.stop(SIGTERM);
    EXPECT_EQ(run.finish(30000), 0);
}
}  // namespace
