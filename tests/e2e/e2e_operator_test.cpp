// What a person at the terminal sees of the runner: the plug-in's own lines
// kept out of the way, readable replies, and checks that say what is wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "e2e_support.h"
#include "gw/core/plugin/report_values.h"
#include "gw/outputs/console_view.h"
#include "gw/store/history_store.h"
#include "gw/store/record_payload.h"

using namespace kovrin::gw;

namespace {
// Splits at each newline; a newline at the very end adds no empty line, and empty text gives no
// lines at all. A carriage return stays on its line, so text from a terminal must have them taken
// out first.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The runner's standard error joined to its output, through a shell (and
// the emulator, when there is one).
Finished run_joined(const std::string& args, const std::string& config) {
    // The shell takes gw_path() as $0 and `config` as $1, which is why callers write a quoted "$1"
    // inside `args`. $KOVRIN_EXEC_WRAPPER is left unquoted so that, when unset, it vanishes
    // instead of becoming an empty program name. With exec the shell is replaced, so the status is
    // that of the program it ran.
    return run_program(
        {"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" " + args + " 2>&1", gw_path(), config});
}

TEST(Operator, ThePluginsLinesAreCountedUnlessAskedFor) {
    SimProcess sim(sim_path());
    TempDir tmp;
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    // The space after -v is part of the value, since it is pasted directly before --cycles. The
    // first character also serves as the flag: it is 0 for the empty string, so `*verbose` tells
    // the two runs apart.
    for (const char* verbose : {"", "-v "}) {
        SCOPED_TRACE(*verbose ? "-v" : "without -v");
        const Finished f =
            run_joined(std::string("run ") + verbose + "--cycles 2 --config \"$1\"", cfg);
        ASSERT_EQ(f.status, 0) << f.out;
        size_t plugin_lines = 0;
        for (const std::string& line : lines_of(f.out))
            if (line.rfind("rvSize is", 0) == 0) ++plugin_lines;
        // The newline on both sides makes the summary a whole line of its own, with nothing joined
        // to it from the plug-in's output. The number of lines is left open, as only the form of
        // the message is fixed.
        const bool counted =
            std::regex_search(f.out, std::regex("\nkovrin-gw: the plug-in printed [0-9]+ lines "
                                                "\\(rvSize is 0: [0-9]+\\) \\(-v shows them\\)\n"));
        // The two checks turn over together: with -v at least two of the plug-in's lines and no
        // summary, without it fewer than two and the summary in their place.
        EXPECT_EQ(plugin_lines >= 2, *verbose != 0) << f.out;
        EXPECT_EQ(counted, *verbose == 0) << f.out;
    }
}
// Code 801 on a terminal is a table of labelled values; with --raw, or
// into a pipe, the plug-in's exact text; with --json an event with "ts".
TEST(Operator, ValueReportIsATableOnATerminalAndExactElsewhere) {
    SimProcess sim(sim_path());
    TempDir tmp;
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    // The quoted "$1" is expanded by the shell that finally starts the runner, in both ways of
    // running below, so the path of the configuration is never pasted into this string.
    const std::string control = "control --config \"$1\" --code 801 --poll";
    struct Case {
        const char* name;
        std::string args;
        bool terminal;  // standard output a pseudo-terminal (through script)
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    const Case cases[] = {
        {"terminal",
         control,
         true,
         {"phase A voltage", " V ", "A相电压", "current transformer ratio"},
         {"\\u"}},
        {"terminal, --raw",
         control + " --raw",
         true,
         {"{\"AB\\u7ebf\\u7535\\u538b\":"},
         {"phase A voltage"}},
        {"pipe",
         control,
         false,
         {"{\"AB\\u7ebf\\u7535\\u538b\":", "\"CT\":20"},
         {"phase A voltage"}},
        {"--json",
         control + " --json",
         false,
         {"{\"event\":\"control\",\"device_id\":1,\"ts\":\""},
         {"phase A voltage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = "exec $KOVRIN_EXEC_WRAPPER \"$0\" " + c.args;
        // script runs its command on a pseudo-terminal, and -e hands back that command's status,
        // so the check of the status below holds for both branches. The single quotes keep $0, $1
        // and the wrapper variable for the inner sh, to which the two paths are passed as
        // arguments; `command` must therefore hold no single quote of its own.
        const Finished f =
            c.terminal
                ? run_program({"/usr/bin/script", "-qec",
                               "sh -c '" + command + "' \"" + gw_path() + "\" \"" + cfg + "\"",
                               "/dev/null"})
                : run_program({"/bin/sh", "-c", command, gw_path(), cfg});
        EXPECT_EQ(f.status, 0) << f.out;
        for (const std::string& text : c.shown)
            EXPECT_NE(f.out.find(text), std::string::npos) << text << " in\n" << f.out;
        for (const std::string& text : c.not_shown)
            EXPECT_EQ(f.out.find(text), std::string::npos) << text << " in\n" << f.out;
    }
}

TEST(Operator, HistoryThatMatchesNoRecordSaysSo) {
    SimProcess sim(sim_path());
    TempDir tmp;
    const std::string db = tmp.path("history.db");
    Json::Value meters(Json::arrayValue);
    // The meter is given device_id 3, so that --device 3 below finds it and --device 9 finds
    // nothing.
    meters.append(meter_config(sim.port(), 3));
    const std::string cfg = tmp.write("gw.json", config_json(meters, db));
    // The cases below mean something only if records were stored, so a failed run ends the test
    // here.
    ASSERT_EQ(run_joined("run --cycles 2 --config \"$1\"", cfg).status, 0);
    struct Case {
        const char* name;
        const char* args;
        bool none;
    };
    const Case cases[] = {
        {"every record", "", false},
        {"the meter's", " --device 3", false},
        {"another meter", " --device 9", true},
        {"a time before the records", " --until 2000-01-01", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished f = run_joined(std::string("history --db \"$1\"") + c.args, db);
        // Finding nothing is an answer and not a failure: the status is 0 in the cases without
        // records too.
        EXPECT_EQ(f.status, 0) << f.out;
        EXPECT_EQ(f.out.find("kovrin-gw: no stored record in ") != std::string::npos, c.none)
            << f.out;
        // The header comes first even when no row follows it, so a reader of the CSV gets its
        // columns in every case, and the notice on standard error can only come after it in the
        // joined output.
        EXPECT_EQ(f.out.rfind("row,stored_at,", 0), 0u) << f.out;
    }
}
// The runner's output alone, or its standard error alone, as `redirect` says.
Finished run_shell(const std::string& args_and_redirect, const std::string& db) {
    // The redirection is part of the argument string and is carried out by the shell before exec,
    // so the caller chooses which stream is kept. As in run_joined, "$1" stands for the last
    // argument, here the history.
    return run_program(
        {"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" " + args_and_redirect, gw_path(), db});
}

// Meter 1 stored every second for 40 s, meter 2 every other; the first
// 10 s pruned: meter 1 holds 11..40, meter 2 holds 6..20.
std::string pruned_history(const TempDir& tmp) {
    const std::string db = tmp.path("seq.db");
    HistoryStore h(db);
    const auto t0 = std::chrono::system_clock::from_time_t(1790000000);
    // Meter 2 is skipped in odd seconds, so its 20 records fall on seconds 0, 2, ... 38 and get
    // numbers 1 to 20. Of these, seconds 0 to 8 are five records, which is why pruning 10 s takes
    // numbers 1 to 5 from it but 1 to 10 from meter 1.
    for (int s = 0; s < 40; ++s) {
        std::vector<NewRecord> batch;
        for (int m : {1, 2}) {
            if (m == 2 && s % 2) continue;
            NewRecord r;
            r.device_id = m;
            r.bytes.assign(113, static_cast<unsigned char>(s));
            // The quarter seconds keep the two meters' times apart and off the whole second. The
            // record of second 10 lies at 10.25 s for meter 1, clearly after the pruning time, and
            // so remains as number 11.
            r.at = t0 + std::chrono::seconds(s) + std::chrono::milliseconds(250 * m);
            batch.push_back(r);
        }
        h.add(batch);
    }
    h.prune(t0 + std::chrono::seconds(10));
    return db;
}

// history --seq: the records of the range in order, what is not held said
// on standard error, and every malformed range refused.
TEST(Operator, HistoryBySequenceNumbers) {
    TempDir tmp;
    const std::string db = pruned_history(tmp);
    struct Case {
        const char* name;
        const char* args;
        int status;
        std::vector<int64_t> seqs;
        std::vector<std::string> said;  // lines of standard error
    };
    // Both ends are included: seqs(20, 24) gives five numbers.
    const auto seqs = [](int64_t from, int64_t to) {
        std::vector<int64_t> out;
        for (int64_t s = from; s <= to; ++s) out.push_back(s);
        return out;
    };
    // What is missing from a good range is told but leaves the status 0, even for a meter with no
    // records; a malformed or conflicting request gives 2 and no records. The limit is met from
    // both sides: 1-100000 is exactly 100000 records and accepted, 1-100001 is one more and
    // refused.
    const Case cases[] = {
        {"inside", "--device 1 --seq 20-24", 0, seqs(20, 24), {}},
        {"across the pruned start",
         "--device 1 --seq 5-12",
         0,
         {11, 12},
         {"kovrin-gw: meter 1, seq 5-12: pruned below 11"}},
        {"past the newest",
         "--device 1 --seq 38-45",
         0,
         {38, 39, 40},
         {"kovrin-gw: meter 1, seq 38-45: not yet stored past 40"}},
        {"both ends of the other meter",
         "--device 2 --seq 1-99",
         0,
         seqs(6, 20),
         {"kovrin-gw: meter 2, seq 1-99: pruned below 6",
          "kovrin-gw: meter 2, seq 1-99: not yet stored past 20"}},
        {"a meter never seen",
         "--device 7 --seq 1-3",
         0,
         {},
         {"kovrin-gw: meter 7, seq 1-3: not yet stored past 0"}},
        {"the widest range",
         "--device 1 --seq 1-100000",
         0,
         seqs(11, 40),
         {"kovrin-gw: meter 1, seq 1-100000: pruned below 11",
          "kovrin-gw: meter 1, seq 1-100000: not yet stored past 40"}},
        {"without a meter",
         "--seq 1-5",
         2,
         {},
         {"kovrin-gw: --seq needs --device: sequence numbers are per meter"}},
        {"from past to", "--device 1 --seq 9-3", 2, {}, {"kovrin-gw: --seq 9-3: 9 is past 3"}},
        {"not a number",
         "--device 1 --seq x-3",
         2,
         {},
         {"kovrin-gw: --seq x-3: not FROM-TO, two sequence numbers"}},
        {"one number",
         "--device 1 --seq 3",
         2,
         {},
         {"kovrin-gw: --seq 3: not FROM-TO, two sequence numbers"}},
        {"three numbers",
         "--device 1 --seq 1-2-3",
         2,
         {},
         {"kovrin-gw: --seq 1-2-3: not FROM-TO, two sequence numbers"}},
        {"from 0",
         "--device 1 --seq 0-3",
         2,
         {},
         {"kovrin-gw: --seq 0-3: sequence numbers start at 1"}},
        {"too many",
         "--device 1 --seq 1-100001",
         2,
         {},
         {"kovrin-gw: --seq 1-100001: 100001 records, more than 100000"}},
        {"with a time",
         "--device 1 --seq 1-3 --since -1h",
         2,
         {},
         {"kovrin-gw: --seq takes no --since"}},
        {"with --last",
         "--device 1 --seq 1-3 --last 2",
         2,
         {},
         {"kovrin-gw: --seq takes no --last"}},
        {"json and scaled",
         "--device 1 --seq 1-3 --scaled",
         2,
         {},
         {"kovrin-gw: --json takes no --scaled"}},
        {"json and energy", "--energy day", 2, {}, {"kovrin-gw: --energy takes no --json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // --json is given in every case, which is what makes --scaled and --energy conflicts in
        // the last two cases.
        const std::string args = std::string("history --json --db \"$1\" ") + c.args;
        const Finished f = run_shell(args + " 2>/dev/null", db);
        // The order of the redirections matters: standard error is first pointed at the captured
        // output, and only then is standard output thrown away. The other way round both would be
        // lost. The command runs twice so that each stream is seen alone.
        const Finished said = run_shell(args + " 2>&1 >/dev/null", db);
        EXPECT_EQ(f.status, c.status) << said.out;
        std::vector<int64_t> got;
        // Each line of standard output has to be a JSON value, so a notice or usage text that
        // strayed there would fail here. For a refused range there must be no line at all, as
        // `got` has to equal an empty list.
        for (const auto& line : lines_of(f.out)) {
            Json::Value v;
            ASSERT_TRUE(Json::Reader().parse(line, v)) << line;
            got.push_back(v["seq"].asInt64());
        }
        EXPECT_EQ(got, c.seqs);
        std::vector<std::string> told = lines_of(said.out);
        // Only a refusal is cut to its first line; for a good range every line counts, so an extra
        // notice fails the test. The check for empty is needed because resize(1) would otherwise
        // add an empty line to nothing.
        if (c.status != 0 && !told.empty()) told.resize(1);  // the usage follows
        EXPECT_EQ(told, c.said) << said.out;
    }
}

// --json prints what the uplink publishes for the same rows; the CSV of a
// range carries each row's seq.
TEST(Operator, HistoryJsonLinesAreTheUplinksRecordPayloads) {
    TempDir tmp;
    const std::string db = pruned_history(tmp);
    std::string expected;
    // The store takes the number before the first one wanted and a count: five records of meter 2
    // after number 7 are 8 to 12, the same rows that --seq 8-12 asks for below. Both ends lie
    // within the 6 to 20 that pruning left.
    for (const StoredRecord& r : HistoryStore(db, true).after(2, 7, 5))
        expected += record_payload(r) + "\n";
    EXPECT_EQ(run_joined("history --db \"$1\" --device 2 --seq 8-12 --json", db).out, expected);
    const auto csv = lines_of(run_joined("history --db \"$1\" --device 2 --seq 8-9", db).out);
    // The header and the rows for 8 and 9.
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_EQ(csv[0].rfind("row,seq,stored_at,", 0), 0u) << csv[0];
    std::vector<std::string> cells;
    std::istringstream row(csv[1]);
    // A plain split at commas, with no regard to quoting, is enough because only the second cell
    // is looked at, after the row number.
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    ASSERT_GT(cells.size(), 2u);
    EXPECT_EQ(cells[1], "8") << csv[1];
}

// --demand: a line per quarter hour, the month's highest marked; refused
// with a selection of records or of periods.
TEST(Operator, HistoryDemandPerQuarterHour) {
    TempDir tmp;
    const std::string db = tmp.path("demand.db");
    {
        // The store lives in a block of its own, so that it is destroyed before the runner is
        // started on the same file.
        HistoryStore h(db);
        h.keep_values_sparsely(false);
        // 1790100000 is 1989000 times 900, so the quarters begin at 0, 900, 1800 and 2700 seconds
        // from here.
        const int64_t t0 = 1790100000;  // a quarter hour's first second
        double kwh = 100;
        for (int64_t s = 0; s < 3600; s += 30) {
            NewRecord r;
            r.device_id = 1;
            r.bytes.assign(113, 1);
            r.at = std::chrono::system_clock::time_point(std::chrono::seconds(t0 + s));
            // Only the energy counter gets a number; the rest are NaN. Its index is the distance
            // of its row from the start of the table, so the name must exist in
            // report_value_rows() or the subtraction has no meaning.
            r.numbers.assign(report_value_rows().size(), std::nan(""));
            r.numbers[static_cast<size_t>(report_value_row("ep_total_kwh") -
                                          report_value_rows().data())] = kwh;
            // The step is added after the record is made, so it is the energy used in the 30 s
            // that follow it. 0.25 kWh in 30 s is 30 kW. In the third quarter the counter goes
            // from 115 to 130, and 15 kWh in a quarter hour is 60 kW.
            kwh += s >= 1800 && s < 2700 ? 0.5 : 0.25;  // 30 kW, 60 kW in the third
            h.add({r});
        }
    }
    // The end is second 2699, the last of the third quarter, so the fourth is left out: a header
    // and three lines are expected.
    const auto lines = lines_of(
        run_joined("history --db \"$1\" --demand --since 1790100000 --until 1790102699", db).out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "device_id,start,end,demand_kw,marks");
    EXPECT_NE(lines[1].find(",30.000,"), std::string::npos) << lines[1];
    // The mark belongs to the third quarter, the only one at 60 kW.
    EXPECT_NE(lines[3].find(",60.000,peak"), std::string::npos) << lines[3];
    const Finished refused = run_shell("history --db \"$1\" --demand --energy day 2>&1", db);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out.rfind("kovrin-gw: --demand takes no --energy", 0), 0u) << refused.out;
}

// `check` tells every fault of a file at once, each naming the file, the
// place and, for a slip of a key, the key meant.
TEST(Operator, CheckTellsEveryFaultAtOnceWithTheKeyMeant) {
    TempDir tmp;
    // Faults are planted at each level: the top, the "mqtt" and "http" objects, a meter, and the
    // objects within a meter. The second meter has one as well, so a check that stopped at the
    // first faulty meter would be noticed.
    const std::string file = tmp.write("gw.json", R"({"interval_ms": -1, "histroy": "h.db",
        "mqtt": {"url": "mqtt://127.0.0.1", "pasword": "x"},
        "http": {"listn": "127.0.0.1:8080"},
        "meters": [{"device_id": 1, "port": "/dev/kovrin-none", "retries": 11, "slvae": 2,
                    "appSetting": {"b_mod": 2}, "rs485": {"rst": "up"},
                    "signals": {"110200010010": {"config": 1, "treshold": 240}}},
                   {"device_id": 2, "port": "tcp://127.0.0.1:1502", "parity": "X"}]})");
    const Finished f = run_joined("check --config \"$1\"", file);
    EXPECT_EQ(f.status, 1) << f.out;
    // A misspelt key is placed by its path, as in meters[0].rs485, while a number out of range
    // also names the meter by its device_id. The last two literals are joined by the compiler into
    // one message.
    const std::string faults[] = {
        R"(unknown key "histroy": did you mean "history"?)",
        R"("interval_ms" must be an integer in 0..86400000)",
        R"(meters[0]: unknown key "slvae": did you mean "slave"?)",
        R"(meters[0] (meter 1): "retries" must be from 0 to 10, not 11)",
        R"(meters[0].appSetting: unknown key "b_mod": did you mean "b_mode"?)",
        R"(meters[0].rs485: unknown key "rst": did you mean "rts"?)",
        R"(meters[0].signals.110200010010: unknown key "treshold": did you mean "threshold"?)",
        R"(meters[1].parity must be "N", "E" or "O")",
        R"("http": unknown key "listn": did you mean "listen"?)",
        R"("mqtt": unknown key "pasword": did you mean "password"? )"
        R"((the password goes in a file: "password_file"))",
    };
    // The newline closes the match, so each message must end exactly as listed, with nothing added
    // behind it. The order of the messages is not checked.
    for (const std::string& fault : faults)
        EXPECT_NE(f.out.find("kovrin-gw: " + file + ": " + fault + "\n"), std::string::npos)
            << fault << " in\n"
            << f.out;
    EXPECT_EQ(f.out.find("configuration usable"), std::string::npos) << f.out;
}

// A serial port not there (yet) is usable with a warning; serial settings
// are shown for serial lines only, a meter's name and location below it.
TEST(Operator, CheckWarnsOfAMissingPortAndShowsSerialSettingsOfSerialLines) {
    TempDir tmp;
    const std::string file = tmp.write("gw.json", R"({"meters": [
        {"device_id": 1, "port": "/dev/kovrin-none", "baud": 19200, "parity": "E",
         "name": "Main \"A\" incomer", "location": "Panel 1, cellar"},
        {"device_id": 2, "port": "tcp://127.0.0.1:1502", "name": "Pumps"},
        {"device_id": 3, "port": "rtu+tcp://127.0.0.1:1503", "slave": 7}]})");
    const Finished f = run_joined("check --config \"$1\"", file);
    // The missing port is a warning, so the status stays 0, unlike the faults of the test above.
    EXPECT_EQ(f.status, 0) << f.out;
    // Meter 1 shows "8E1" from its parity "E", and its quotes come out escaped. The two TCP meters
    // have no baud rate in their lines. Slave 1 and 1000 ms appear where the file gives no value.
    const std::vector<std::string> expected = {
        "kovrin-gw: warning: meter 1: port /dev/kovrin-none does not exist (yet): the line "
        "waits for it",
        "meter 1  port /dev/kovrin-none  19200 baud 8E1  slave 1  timeout 1000 ms",
        R"(  name "Main \"A\" incomer"  location "Panel 1, cellar")",
        "meter 2  port tcp://127.0.0.1:1502  slave 1  timeout 1000 ms",
        R"(  name "Pumps")",
        "meter 3  port rtu+tcp://127.0.0.1:1503  slave 7  timeout 1000 ms",
        "configuration usable (1 warning)",
    };
    const std::vector<std::string> lines = lines_of(f.out);
    // Lines are compared whole, so a serial setting added to a TCP meter's line would fail; their
    // order is free.
    for (const std::string& line : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n"
                                                                            << f.out;
}

TEST(Operator, AnUnknownOptionOrCommandNamesTheOneMeant) {
    struct Case {
        const char* args;
        const char* said;
    };
    // The two "frobnicate" cases resemble no known word. The newline at the end of their text
    // proves that no suggestion follows.
    const Case cases[] = {
        {"run --cycels 3", "unknown option --cycels: did you mean --cycles?"},
        {"history --scaeld", "unknown option --scaeld: did you mean --scaled?"},
        {"watch --confgi x", "unknown option --confgi: did you mean --config?"},
        {"control --verbsoe", "unknown option --verbsoe: did you mean --verbose?"},
        {"run --frobnicate", "unknown option --frobnicate\n"},
        {"wacth -c x", "unknown command wacth: did you mean watch?"},
        {"frobnicate", "unknown command frobnicate\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // `args` is split into words by the shell; the empty configuration is passed as $1, which
        // none of these cases uses.
        const Finished f = run_joined(c.args, "");
        EXPECT_EQ(f.status, 2) << f.out;
        EXPECT_NE(f.out.find(std::string("kovrin-gw: ") + c.said), std::string::npos) << f.out;
    }
}
// Every drawing of the dashboard fits the terminal it is drawn on, at the
// size the terminal says it has.
TEST(Operator, WatchDrawsWithinTheTerminalsSize) {
    SimProcess sim(sim_path());
    TempDir tmp;
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    struct Case {
        int columns, rows;
        int drawn_columns, drawn_rows;  // the size drawn for
    };
    // A terminal that reports 0 by 0 has not said its size, and 80 by 24 is drawn for it.
    const Case cases[] = {{80, 24, 80, 24}, {40, 15, 40, 15}, {200, 50, 200, 50}, {0, 0, 80, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        std::string out =
            run_on_terminal({"watch", "-c", cfg, "-n", "2"}, "xterm", c.columns, c.rows).out;
        // What is drawn ends where the cursor is shown again.
        const auto end = out.find("\x1b[?25h");
        ASSERT_NE(end, std::string::npos) << out;
        // The text after the cursor is shown again is not part of a drawing and would otherwise be
        // counted with the last frame.
        out.erase(end);
        size_t frames = 0, rows_of_meter_1 = 0;
        // Each frame starts by sending the cursor home, and runs to the next such sequence or to
        // the end of the output. Anything before the first one is not looked at.
        for (size_t at = out.find("\x1b[H"); at != std::string::npos;) {
            const size_t next = out.find("\x1b[H", at + 1);
            std::string frame = out.substr(at, next == std::string::npos ? next : next - at);
            // Colour and cursor sequences take no room on the screen, so they are removed before
            // the width is measured. The carriage returns go next, since they would stay at the
            // end of each line.
            frame = std::regex_replace(frame, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
            const auto lines = lines_of(std::regex_replace(frame, std::regex("\r"), ""));
            EXPECT_LE(lines.size(), static_cast<size_t>(c.drawn_rows)) << frame;
            for (const auto& line : lines) {
                EXPECT_LE(display_width(line), static_cast<size_t>(c.drawn_columns)) << line;
                if (line.rfind("1     ", 0) == 0) ++rows_of_meter_1;  // the meter's row
            }
            ++frames;
            at = next;
        }
        // Without this a run that drew nothing would pass, as the checks in the loop would never
        // be reached and 0 rows would equal 0 frames.
        EXPECT_GE(frames, 2u) << out;
        EXPECT_EQ(rows_of_meter_1, frames) << out;
    }
}
}  // namespace
