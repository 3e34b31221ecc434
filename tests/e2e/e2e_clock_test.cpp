// The runner under a shifted clock (Debian's faketime): a run whose clock is
// ten years ahead prunes nothing of a history kept 30 days, and once the
// clock is back, the day's energy is read from the rows stored that day.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "e2e_support.h"

namespace {
const char kFaketime[] = "/usr/bin/faketime";

int rows_of(const std::string& db) {
    const Finished csv = run_program({gw_path(), "history", "--db", db});
    int lines = 0;
    std::istringstream in(csv.out);
    for (std::string line; std::getline(in, line);) ++lines;
    return lines - 1;
}

TEST(ClockShift, ARunYearsAheadPrunesNothingAndTheDayAfterItReadsAsThatDay) {
    if (access(kFaketime, X_OK) != 0) GTEST_SKIP() << "faketime is not installed";
    TempDir tmp;
    const std::string db = tmp.path("h.db");
    SimProcess sim(sim_path(), {"--seed", "5"});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    Json::Value config;
    Json::Reader().parse(config_json(meters, db), config);
    config["history_keep_days"] = 30;
    const std::string cfg = tmp.write("gw.json", Json::FastWriter().write(config));
    const std::vector<std::string> run{gw_path(), "run", "--config", cfg, "--cycles", "5"};

    ASSERT_EQ(run_program(run).status, 0);
    ASSERT_EQ(rows_of(db), 5);
    // Ten years ahead; the steady clock is left as it is.
    // Through a shell, so that a cross-built runner starts in its emulator
    // with the shifted clock; a sanitized runner is told that faketime's
    // library comes before its runtime on purpose.
    const std::string shell =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
        "exec $KOVRIN_EXEC_WRAPPER \"$0\" \"$@\"";
    std::vector<std::string> ahead{kFaketime, "-f", "+3650d", "/bin/sh", "-c", shell};
    ahead.insert(ahead.end(), run.begin(), run.end());
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    const Finished shifted = run_program(ahead);
    unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
    ASSERT_EQ(shifted.status, 0) << shifted.out;
    EXPECT_EQ(rows_of(db), 10) << "rows pruned by a clock ten years ahead";

    ASSERT_EQ(run_program(run).status, 0);
    const Finished energy =
        run_program({gw_path(), "history", "--db", db, "--energy", "day", "--since", "-1d"});
    ASSERT_EQ(energy.status, 0) << energy.out;
    std::istringstream lines(energy.out);
    std::string line, today;
    while (std::getline(lines, line)) today = line;
    // device_id,period,start,end,kWh,kvarh,gap_s,marks: today's counters are read.
    std::vector<std::string> cells;
    std::istringstream row(today);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 6u) << today;
    EXPECT_FALSE(cells[4].empty()) << energy.out;
}
}  // namespace
