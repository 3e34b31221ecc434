// The runner as it is used day to day: clean event lines, restarts on one
// history, failed polls, values lines, history queries and configuration help.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "e2e_support.h"

namespace {
// Standard error joined to the output, through a shell (and the emulator,
// when there is one).
Finished run_with_stderr(const std::vector<std::string>& args, int timeout_ms = 20000) {
    // With `sh -c`, the first word after the script becomes $0, here the runner's path. The
    // wrapper variable stays unquoted, so it vanishes when unset and splits into words when it
    // holds a command with options. Because of exec the runner replaces the shell, and the status
    // in Finished is its own.
    std::string script = "exec $KOVRIN_EXEC_WRAPPER \"$0\"";
    // Quoting each parameter keeps an argument with spaces or an empty one whole. This numbering
    // holds for up to nine arguments, since sh reads $10 as $1 followed by a 0; the longest call
    // in these tests passes exactly nine.
    for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv{"/bin/sh", "-c", script + " 2>&1", gw_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, timeout_ms);
}

// A final newline adds no empty last line, while blank lines in between are kept: "a\n\nb\n" gives
// three lines, and empty text gives none. Tests that compare the number of lines with a number of
// rows rely on this.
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
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(gw.other_lines.empty()) << gw.other_lines.front();
}

TEST(DailyUse, RestartOnOneHistoryStoresNoReplayAndRaisesNoOldAlarm) {
    TempDir tmp;
    const std::string db = tmp.path("history.db");
    Registers profile = distinct_profile();  // phase A at 220.0 V
    // The fixed profile keeps the voltage over the threshold in both runs; a simulated value that
    // fell below it could clear the alarm and raise it anew.
    SimProcess sim(sim_path(), {"--profile", tmp.write("p.json", profile_json(profile))});
    Json::Value meter = meter_config(sim.port());
    meter["signals"]["110200010010"]["config"] = 1;
    meter["signals"]["110200010010"]["threshold"] = 210.0;  // over it from the start
    Json::Value meters;
    meters.append(meter);
    const std::string cfg = tmp.write("gw.json", config_json(meters, db));

    // Each Runner ends with its pass of the loop, so its events are copied here for the look at
    // the second run afterwards.
    std::vector<std::vector<Json::Value>> runs;
    // Set in the first pass and compared in the second, so it has to live outside the loop. In the
    // first pass the comparison below holds trivially.
    Json::Value raised_at;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // finish() returns before the next pass starts a new process on the same configuration and
        // database, so the second run finds in the history what the first one stored.
        Runner gw({"run", "--config", cfg, "--cycles", "2", "--json"});
        ASSERT_EQ(gw.finish(20000), 0);
        runs.push_back(gw.events);
        const auto counters = gw.named("counters");
        ASSERT_EQ(counters.size(), 1u);
        // Two in both runs: the count belongs to the process and does not go on from the history,
        // which would make it four after the restart.
        EXPECT_EQ(counters[0]["cycles"].asInt(), 2);
        // Raised once, by a live cycle; after the restart handed back as it
        // was, with its own time, and not raised again.
        const auto alarms = gw.named("alarm");
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].isMember("reloaded"), run == 1);
        if (run == 0) raised_at = alarms[0]["ts"];
        EXPECT_EQ(alarms[0]["ts"], raised_at);
    }
    // The second run: reloaded until its first cycle of its own, then fresh.
    std::vector<std::string> states;
    for (const auto& e : runs[1])
        if (e["event"].asString() == "status") states.push_back(e["state"].asString());
    // The whole list is compared, so a missing "reloaded", a changed order or a repeated "fresh"
    // in the second cycle fails as well.
    EXPECT_EQ(states, (std::vector<std::string>{"reloaded", "fresh"}));

    const Finished csv = run_program({gw_path(), "history", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.out;
    // A stored replay of the last record after the restart would show up here as a sixth line.
    EXPECT_EQ(lines_of(csv.out).size(), 1u + 4u) << csv.out;  // header and 2 + 2 rows
}

TEST(DailyUse, FailedPollBeforeAControlCodeIsAnErrorWithItsReason) {
    TempDir tmp;
    // The fault has the form kind:rate. At rate 1 every request goes unanswered, so the poll asked
    // for by --poll cannot complete a cycle.
    SimProcess sim(sim_path(), {"--fault", "silent:1"});
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    // The empty string stands for the plain form and is left out of the arguments below; passed
    // on, it would reach the runner as an empty argument of its own.
    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        std::vector<std::string> args{"control", "--config", cfg, "--code", "801", "--poll"};
        if (*json) args.push_back(json);
        const Finished f = run_with_stderr(args);
        EXPECT_EQ(f.status, 1) << f.out;
        EXPECT_NE(f.out.find("the poll completed no cycle"), std::string::npos) << f.out;
        // A reason that was never filled in would be printed as a JSON null, with --json above
        // all.
        EXPECT_EQ(f.out.find("null"), std::string::npos) << f.out;
    }
}
}  // namespace

namespace {
// Splits at every comma and knows no quoting, so it suits only lines whose fields hold no comma.
// An empty field in the middle is kept but one at the end is lost: "a,,b" gives three cells,
// "a,b," only two.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, ',');) out.push_back(c);
    return out;
}

// One meter of the simulator (started with `sim_args`) run for `cycles`
// cycles with a history: the configuration stays for the commands that
// read it back, with the run's value events.
struct StoredRun {
    // The simulator is local to the constructor, while tmp and db are members that are ready
    // before this body starts. The commands run later on cfg therefore read what was stored, not
    // the meter.
    StoredRun(const std::vector<std::string>& sim_args, int cycles) {
        SimProcess sim(sim_path(), sim_args);
        Json::Value meters;
        meters.append(meter_config(sim.port()));
        cfg = tmp.write("gw.json", config_json(meters, db));
        Runner gw({"run", "--config", cfg, "--cycles", std::to_string(cycles), "--json"});
        // A fatal assertion cannot be used in a constructor, so the status is kept and each test
        // has to check it before it uses the rest.
        status = gw.finish(20000);
        values = gw.named("values");
    }
    // Must be declared before db, whose initializer calls it: members are initialized in the order
    // of their declaration. It also has to live as long as the files are read.
    TempDir tmp;
    const std::string db = tmp.path("history.db");
    std::string cfg;
    // Stays -1 until the run has finished, so a test cannot take an unfinished one for success.
    int status = -1;
    std::vector<Json::Value> values;
};

// The returned arguments hold only the path of the profile, so `tmp` must outlive the simulator
// that reads it. Callers use a directory of their own because StoredRun's does not exist yet when
// its arguments are built.
std::vector<std::string> distinct_meter(const TempDir& tmp) {
    return {"--profile", tmp.write("p.json", profile_json(distinct_profile()))};
}

TEST(DailyUse, ScaledHistoryHoldsTheValuesOfTheRecordsReport) {
    TempDir profile;
    const StoredRun run(distinct_meter(profile), 1);
    ASSERT_EQ(run.status, 0);
    const std::string& cfg = run.cfg;
    const auto& values = run.values;
    ASSERT_EQ(values.size(), 1u);

    // No --db is given: the command takes the database from the configuration.
    const Finished csv = run_program({gw_path(), "history", "-c", cfg, "--scaled", "--last", "1"});
    ASSERT_EQ(csv.status, 0) << csv.out;
    const auto lines = lines_of(csv.out);
    ASSERT_EQ(lines.size(), 2u) << csv.out;
    const auto header = cells(lines[0]);
    const auto row = cells(lines[1]);
    // The loop below indexes the row by the header's positions, so both need the same length. An
    // empty last cell, which cells() drops, would fail here too.
    ASSERT_EQ(header.size(), row.size());
    // The values start at column 3, after the columns that identify the row; the loop below starts
    // there for the same reason.
    EXPECT_EQ(header[3], "pt");
    EXPECT_EQ(header[5], "ua_v (V)");
    EXPECT_EQ(row[2], "1");  // device_id
    // stored_at: ISO 8601 with its offset
    EXPECT_EQ(row[1].size(), 25u) << row[1];
    // The 25 characters are ten of date, the T at index 10, eight of time and six of offset, as in
    // YYYY-MM-DDThh:mm:ss+hh:mm.
    EXPECT_EQ(row[1][10], 'T');
    size_t compared = 0;
    for (size_t i = 3; i < header.size(); ++i) {
        // Cuts off the unit to get the event's key: "ua_v (V)" becomes "ua_v". A header without a
        // space, such as "pt", stays whole, since find() then returns npos and substr() takes
        // everything.
        const std::string key = header[i].substr(0, header[i].find(' '));
        // Checked first because reading an absent key gives a null that converts to 0, which would
        // pass against a cell of 0.
        ASSERT_TRUE(values[0]["values"].isMember(key)) << key;
        EXPECT_FLOAT_EQ(std::stof(row[i]), values[0]["values"][key].asFloat()) << key;
        ++compared;
    }
    // The loop follows the CSV's own header, so a column that went missing would go unnoticed
    // without this count; 43 values after three leading columns make 46 in all.
    EXPECT_EQ(compared, 43u);
}

// Rows keep their report's values only now and then; the others are scaled
// through the plug-in when read. Both read the same: the scaled history and
// the energy per day come out alike when every row's kept values are gone.
TEST(DailyUse, RowsWithAndWithoutKeptValuesReadTheSame) {
    TempDir profile;
    const StoredRun run(distinct_meter(profile), 4);
    ASSERT_EQ(run.status, 0);
    const std::string& cfg = run.cfg;
    const std::string& db = run.db;
    // Returns the single number of the query, or -1 if opening, preparing or stepping fails, which
    // no COUNT can give. It opens a connection for each call, so none is held while the runner
    // works on the file.
    auto count = [&](const char* sql) {
        sqlite3* h = nullptr;
        sqlite3_stmt* s = nullptr;
        int64_t n = -1;
        if (sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
            sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        // Finalize comes before close, since SQLite refuses to close a connection that still has a
        // statement. Both calls accept the null pointers left by a failure above.
        sqlite3_finalize(s);
        sqlite3_close(h);
        return n;
    };
    ASSERT_EQ(count("SELECT COUNT(*) FROM records"), 4);
    // The first row of a span keeps its values, the others not (4 cycles
    // may cross into a second span).
    const int64_t with_values = count("SELECT COUNT(*) FROM records WHERE numbers IS NOT NULL");
    // At least one row must hold values, or clearing them below would change nothing. With at most
    // two of the four, the first reading also has to mix kept and newly scaled rows.
    ASSERT_GE(with_values, 1);
    ASSERT_LE(with_values, 2);
    const std::vector<std::vector<std::string>> readers = {
        {gw_path(), "history", "-c", cfg, "--scaled"},
        {gw_path(), "history", "-c", cfg, "--energy", "day"},
    };
    // The output of each reader before the values are cleared, in the order of `readers`; the
    // second loop compares by the same index.
    std::vector<std::string> kept;
    for (const auto& r : readers) {
        const Finished f = run_program(r);
        ASSERT_EQ(f.status, 0) << f.out;
        kept.push_back(f.out);
    }
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // Clears the kept values of every row, so the second reading has to scale all four from the
    // stored records.
    ASSERT_EQ(sqlite3_exec(h, "UPDATE records SET numbers = NULL", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the readers start again, so they meet no connection of the test on the
    // database.
    sqlite3_close(h);
    for (size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].back());
        const Finished f = run_program(readers[i]);
        ASSERT_EQ(f.status, 0) << f.out;
        // The whole text is compared, so a difference in rounding or formatting counts as much as
        // a wrong value.
        EXPECT_EQ(f.out, kept[i]);
    }
}

// The day's energy is the growth of the counters the run stored: what the
// scaled history shows from its first row to its last.
TEST(DailyUse, EnergyPerDayIsTheGrowthOfTheStoredCounters) {
    const StoredRun run({"--seed", "5"}, 3);
    ASSERT_EQ(run.status, 0);
    const std::string& cfg = run.cfg;

    const Finished scaled = run_program({gw_path(), "history", "-c", cfg, "--scaled"});
    ASSERT_EQ(scaled.status, 0) << scaled.out;
    const auto rows = lines_of(scaled.out);
    // A header and three rows, so rows[1] is the first record and rows[3] the last.
    ASSERT_EQ(rows.size(), 4u) << scaled.out;
    const auto header = cells(rows[0]);
    const size_t ep =
        std::find(header.begin(), header.end(), "ep_total_kwh (kWh)") - header.begin();
    // find() gives end() for a missing column, which makes ep equal to the header's size; this
    // stops the test before that index is used.
    ASSERT_LT(ep, header.size());
    const double grown = std::stod(cells(rows[3])[ep]) - std::stod(cells(rows[1])[ep]);

    const Finished f = run_program({gw_path(), "history", "-c", cfg, "--energy", "day"});
    ASSERT_EQ(f.status, 0) << f.out;
    const auto lines = lines_of(f.out);
    ASSERT_GE(lines.size(), 2u) << f.out;  // a run across midnight has two days
    EXPECT_EQ(lines[0],
              "device_id,period,start,end,ep_total_kwh (kWh),eq_total_kvarh (kvarh),gap_s,marks");
    // Adds up the days because a run across midnight splits its growth between two rows, and only
    // their sum equals the growth over all records.
    double sum = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto c = cells(lines[i]);
        // The header has eight columns, but a row with empty marks ends in a comma and cells()
        // then returns seven.
        ASSERT_GE(c.size(), 7u) << lines[i];
        EXPECT_EQ(c[0], "1");
        EXPECT_EQ(c[1].size(), 10u) << c[1];  // YYYY-MM-DD
        sum += std::stod(c[4]);
    }
    // Allows a little over half a hundredth for each rounded number: one per day, plus the two
    // readings behind `grown`. One day gives two lines and so 3 * 0.0051 = 0.0153.
    EXPECT_NEAR(sum, grown, 0.0051 * static_cast<double>(lines.size() + 1)) << f.out;
    // Today is not over; before the first record it may be a gap ("gap open").
    const std::string marks = cells(lines.back()).back();
    EXPECT_TRUE(marks == "open" || marks == "gap open") << f.out;

    // 136 years of days (a span a 32-bit time holds) are refused, not listed.
    const Finished far = run_with_stderr({"history", "-c", cfg, "--energy", "day", "--since",
                                          "1902-01-01", "--until", "2037-12-31"});
    EXPECT_EQ(far.status, 2);
    // at() throws on empty output, so a silent refusal fails the test instead of reading past the
    // end.
    EXPECT_EQ(lines_of(far.out).at(0),
              "kovrin-gw: --energy: more than 40000 periods from --since to --until")
        << far.out;
}
}  // namespace

namespace {
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(DailyUse, WatchWithoutATerminalPrintsValuesAndCountersAsLines) {
    TempDir tmp;
    SimProcess sim(sim_path(),
                   {"--profile", tmp.write("p.json", profile_json(distinct_profile()))});
    const Finished f = run_program(
        {gw_path(), "watch", "-c", tmp.write("gw.json", one_meter_json(sim.port())), "-n", "2"});
    ASSERT_EQ(f.status, 0) << f.out;
    // ESC and a bracket open a terminal control sequence; the output is captured here, so none may
    // appear.
    EXPECT_FALSE(has(f.out, "\x1b[")) << f.out;
    // distinct_profile: 220.0/220.1/220.1 V, ia 1500 at CT 20 = 30.0 A
    EXPECT_TRUE(has(f.out, "  U 220.0/220.1/220.1 V  I ")) << f.out;
    // Six requests per cycle, each with its reply, make twelve of both for two cycles.
    EXPECT_TRUE(has(f.out, "meter 1: 2 cycles, 12 requests, 12 replies, 0 errors")) << f.out;
    EXPECT_FALSE(has(f.out, "rvSize")) << f.out;
}

// A meter with a name is named by it in the readable lines of `run` (its
// journal, each cycle's lines with --values) and of `watch` off a
// terminal; `--json` events carry its id alone.
TEST(DailyUse, ReadableLinesNameANamedMeter) {
    TempDir tmp;
    SimProcess sim(sim_path(), {});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    // append() stored a copy of the meter, so the name is set on the element inside the array.
    meters[0]["name"] = "Incomer";
    const std::string cfg = tmp.write("gw.json", config_json(meters));
    // `said` must appear in the joined output of `args`; `name` only labels a failure.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {"run", {"run", "-c", cfg, "-n", "2"}, "Incomer (1): status 不支持变量 (fresh)"},
        {"run --values", {"run", "-c", cfg, "-n", "2", "--values"}, "Incomer (1): record 5156"},
        {"watch", {"watch", "-c", cfg, "-n", "2"}, "Incomer (1): 2 cycles"},
        {"run --json", {"run", "-c", cfg, "-n", "1", "--json"}, "\"device_id\":1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished f = run_with_stderr(c.args);
        ASSERT_EQ(f.status, 0) << f.out;
        EXPECT_TRUE(has(f.out, c.said)) << f.out;
        // The unnamed form must be gone everywhere, not just joined by the name on some lines.
        EXPECT_FALSE(has(f.out, "meter 1")) << f.out;
        // One output may hold the name or JSON events but not both: the readable commands print no
        // events, and the events leave out the name.
        EXPECT_FALSE(has(f.out, "Incomer") && has(f.out, "\"event\"")) << f.out;
    }
}

TEST(DailyUse, CheckShowsWhatARunWouldUseOrWhyItCannot) {
    TempDir tmp;
    SimProcess sim(sim_path(), {});
    Json::Value meter = meter_config(sim.port(), 2);
    meter["signals"]["120200220010"]["config"] = 1;
    Json::Value meters;
    meters.append(meter);
    Json::Value good_doc;
    // The text is parsed back so that keys config_json() does not take can be added. The database
    // is given as plain "h.db" and expected below under tmp, so a relative path counts from the
    // configuration's folder.
    Json::Reader().parse(config_json(meters, "h.db", 1000), good_doc);
    // Port 0 lets the system choose a free port; `check` shows it as configured.
    good_doc["http"]["listen"] = "127.0.0.1:0";
    good_doc["http"]["public_url"] = "https://gw.site.lan/kovrin/";
    good_doc["history_max_mb"] = 256;
    const std::string good = tmp.write("good.json", Json::FastWriter().write(good_doc));
    // The good configuration already holds its own copy of the meter, so the misspelt key reaches
    // only the bad one.
    meter["buad"] = 9600;
    Json::Value bad_meters;
    bad_meters.append(meter);
    const std::string bad = tmp.write("bad.json", config_json(bad_meters));

    const Finished ok = run_with_stderr({"check", "-c", good});
    EXPECT_EQ(ok.status, 0) << ok.out;
    // The parts are checked one by one so that a failure names the missing one. They are spelled
    // as std::string because a braced list in a range loop needs a single element type, and the
    // first is already a string.
    for (const std::string& part :
         {"history   " + tmp.path("h.db"),
          std::string("records   kept 1d         12.4 MiB a day, 21 days fit"),
          std::string("minutes   kept 30d"), std::string("quarters  kept 10y"),
          std::string("as kept   "), "line " + sim.port() + ": meter 2",
          std::string("meter 2  port ") + sim.port(), std::string("signal 120200220010"),
          std::string("001#交流输入停电告警"), std::string("configuration usable"),
          std::string(
              "http      127.0.0.1:0  no token (loopback)  public https://gw.site.lan/kovrin/")})
        EXPECT_TRUE(has(ok.out, part)) << part << "\n" << ok.out;

    const Finished refused = run_with_stderr({"check", "--config", bad});
    // A configuration that is refused ends with 1; the status 2 is for a command line that is
    // wrong.
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(has(refused.out, "unknown key \"buad\": did you mean \"baud\"?")) << refused.out;
}

// The dashboard redraws with terminal controls only where the terminal
// understands them; a dumb one gets the plain lines.
TEST(DailyUse, WatchRedrawsOnlyATerminalThatTakesControls) {
    struct Case {
        const char* term;
        bool controls;
    };
    // An empty TERM counts as a terminal without controls, just like a dumb one.
    const Case cases[] = {{"xterm", true}, {"dumb", false}, {"", false}};
    TempDir tmp;
    SimProcess sim(sim_path(), {});
    const std::string config = tmp.write("gw.json", one_meter_json(sim.port()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        const Finished f = run_on_terminal({"watch", "-c", config, "-n", "2"}, c.term);
        EXPECT_EQ(f.status, 0) << f.out;
        // Compares both ways: controls must be there for xterm and must be absent for the other
        // two.
        EXPECT_EQ(has(f.out, "\x1b["), c.controls) << f.out;
        EXPECT_TRUE(has(f.out, "2 cycles, ")) << f.out;
    }
}

// Two names of one device are one line, as the poll loop takes them.
TEST(DailyUse, CheckShowsTwoNamesOfOnePortAsOneLine) {
    TempDir tmp;
    SimProcess sim(sim_path(), {});
    const std::string alias = tmp.path("meter-port");
    // The link gives the simulator's port a second path, so comparing the configured strings would
    // see two lines where there is one.
    std::filesystem::create_symlink(sim.port(), alias);
    Json::Value meters;
    meters.append(meter_config(sim.port(), 1));
    meters.append(meter_config(alias, 2));
    // Both meters share one line, where only the slave number tells them apart.
    meters[1]["slave"] = 2;
    const Finished f = run_with_stderr({"check", "-c", tmp.write("gw.json", config_json(meters))});
    EXPECT_EQ(f.status, 0) << f.out;
    EXPECT_TRUE(has(f.out, "meters 1, 2, polled one after another")) << f.out;
    EXPECT_EQ(f.out.find("line " + alias), std::string::npos) << f.out;
}

TEST(DailyUse, HelpAndUsageErrorsAreShortAndPointToTheHelp) {
    for (const char* cmd : {"run", "watch", "check", "control", "history", "demo"}) {
        SCOPED_TRACE(cmd);
        const Finished own = run_program({gw_path(), cmd, "--help"});
        const Finished asked = run_program({gw_path(), "help", cmd});
        EXPECT_EQ(own.status, 0);
        EXPECT_EQ(asked.status, 0);
        EXPECT_EQ(own.out, asked.out);
        // rfind() from position 0 can match only at the start, so this requires the text to begin
        // with the usage line.
        EXPECT_EQ(own.out.rfind(std::string("usage: kovrin-gw ") + cmd, 0), 0u) << own.out;
    }
    // What a wrong command line must print, in exactly two lines: the error and where to find
    // help.
    struct Case {
        std::vector<std::string> args;
        const char* first_line;
        const char* hint;
    };
    // The database "x" is not created by the test. The exact comparison below shows that these
    // faults are found in the arguments alone, with no word about the file. An unknown command has
    // no help of its own, so its hint names the general one.
    const Case cases[] = {
        {{"run"}, "kovrin-gw: --config is required", "Try 'kovrin-gw run --help'."},
        {{"run", "-c"}, "kovrin-gw: --config needs a value", "Try 'kovrin-gw run --help'."},
        {{"history", "--db", "x", "--last", "two"},
         "kovrin-gw: --last needs a number, not two",
         "Try 'kovrin-gw history --help'."},
        {{"history", "--db", "x", "--last", "0"},
         "kovrin-gw: --last must be from 1 to 9223372036854775807, not 0",
         "Try 'kovrin-gw history --help'."},
        {{"history", "--db", "x", "--since", "2026-12-18T10:00", "--until", "2026-12-18T09:00"},
         "kovrin-gw: --since 2026-12-18T10:00 is later than --until 2026-12-18T09:00",
         "Try 'kovrin-gw history --help'."},
        {{"history", "--db", "x", "--energy", "year"},
         "kovrin-gw: --energy: year is not day, week or month",
         "Try 'kovrin-gw history --help'."},
        {{"history", "--db", "x", "--energy", "day", "--last", "3"},
         "kovrin-gw: --energy takes neither --scaled nor --last",
         "Try 'kovrin-gw history --help'."},
        {{"history", "--db", "x", "--gap", "5"},
         "kovrin-gw: --gap is for --energy",
         "Try 'kovrin-gw history --help'."},
        {{"frobnicate"}, "kovrin-gw: unknown command frobnicate", "Try 'kovrin-gw --help'."},
        {{"help", "frobnicate"},
         "kovrin-gw: unknown command frobnicate",
         "Try 'kovrin-gw --help'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        const Finished f = run_with_stderr(c.args);
        EXPECT_EQ(f.status, 2);
        // Comparing the whole list keeps the output short: a usage text printed after the hint
        // would fail.
        EXPECT_EQ(lines_of(f.out), (std::vector<std::string>{c.first_line, c.hint})) << f.out;
    }
}
}  // namespace

namespace {
// A file that is no history (empty, as an interrupted copy leaves it) is
// named as such, not met with a database error halfway through the CSV.
TEST(DailyUse, HistoryOfAFileThatHoldsNoRecordsSaysSo) {
    TempDir tmp;
    // SQLite opens a file of zero bytes as a valid database without tables, so opening alone does
    // not reveal that it is no history.
    const Finished f = run_with_stderr({"history", "--db", tmp.write("empty.db", "")});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(lines_of(f.out),
              (std::vector<std::string>{"kovrin-gw: history " + tmp.path("empty.db") +
                                        " holds no records: not a kovrin history"}))
        << f.out;
}

TEST(DailyUse, CountersComeWhileTheRunGoesOnAndAtItsEnd) {
    TempDir tmp;
    SimProcess sim(sim_path(), {});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    // Counters are asked for every 100 ms so that some are due while the four cycles are still
    // running.
    Runner gw({"run", "-c", tmp.write("gw.json", config_json(meters, {}, 100)), "-n", "4", "--json",
               "--test-counters-ms", "100"});
    ASSERT_EQ(gw.finish(20000), 0);
    const auto counters = gw.named("counters");
    // At least one during the run and one at its end; how many more come depends on timing, so
    // only the lower bound is checked.
    ASSERT_GE(counters.size(), 2u);
    // The counts are totals since the start: two events within one cycle may show the same number,
    // but it must not go down.
    for (size_t i = 1; i < counters.size(); ++i)
        EXPECT_GE(counters[i]["cycles"].asInt(), counters[i - 1]["cycles"].asInt());
    // The last event has to include the final cycle, so it comes after polling has ended.
    EXPECT_EQ(counters.back()["cycles"].asInt(), 4);
}
}  // namespace
