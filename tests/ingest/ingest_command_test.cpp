// kovrin-ingest's command line: help, exit statuses, `check`, and a run
// that takes a SIGHUP (a faulty file refused, a good one taken).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "broker.h"
#include "e2e_support.h"
#include "pg_fixture.h"

namespace {
// A file that does not exist yet reads as an empty string: the stream fails to open and the
// iterator is at its end at once. Polling a log before the child has created it is therefore no
// error.
std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rereads the whole file every 50 ms, 20 looks a second, so 20 seconds are 400 looks. Words logged
// by an earlier step match too: each wait needs a phrase that nothing before it has written.
bool log_says(const std::string& path, const std::string& what, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (text_of(path).find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The values are pasted in without JSON escaping, so a quote or backslash in either would spoil
// the document. KOVRIN_PLUGIN_PATH must be a string literal, since it is joined to the raw strings
// beside it at compile time.
std::string config(const std::string& url, const std::string& postgres) {
    return R"({"brokers": [{"url": ")" + url + R"("}], "postgres": ")" + postgres +
           R"(", "plugin": ")" KOVRIN_PLUGIN_PATH R"("})";
}
}  // namespace

TEST(IngestCommand, HelpStatusesAndCheck) {
    TempDir t;
    const std::string good = t.write("good.json", config("mqtt://127.0.0.1:1883", "dbname=k"));
    // Three faults in one file: the url's scheme, no "postgres", and zero days. The `check` row
    // looks for the first and the `run` row for the last, so neither command may stop at the first
    // fault.
    const std::string bad =
        t.write("bad.json", R"({"brokers": [{"url": "ftp://x"}], "keep_raw_days": 0})");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string output;  // a part of standard output and error
    } cases[] = {
        {"help", {"--help"}, 0, "commands:"},
        {"version", {"--version"}, 0, "kovrin-ingest "},
        {"a command's help", {"energy", "--help"}, 0, "--day|--week|--month"},
        {"no command", {}, 2, "usage: kovrin-ingest"},
        {"unknown command", {"ingest"}, 2, "unknown command ingest"},
        {"unknown option", {"run", "--confg", good}, 2, "Try 'kovrin-ingest run --help'"},
        {"no config", {"status"}, 2, "--config is required"},
        {"energy without a period",
         {"energy", "--config", good, "--gateway", "g"},
         2,
         "one of --day, --week or --month"},
        {"check of a good file", {"check", "--config", good}, 0, "plug-in " KOVRIN_PLUGIN_PATH},
        {"check tells every fault with the file",
         {"check", "--config", bad},
         1,
         bad + ": \"brokers\"[0]: \"url\" must start with mqtt://"},
        {"check of a missing file",
         {"check", "--config", t.path("none.json")},
         1,
         "cannot open configuration"},
        {"run refuses a faulty file", {"run", "--config", bad}, 1, "\"keep_raw_days\""},
    };
    for (const auto& c : cases) {
        // After `-c` and its script, sh takes the next argument as $0 and the rest as "$@", so the
        // arguments arrive unsplit and need no quoting. `exec` makes the status the program's own,
        // and `2>&1` lets one search cover both streams.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                         KOVRIN_INGEST_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Finished f = run_program(argv);
        EXPECT_EQ(f.status, c.status) << c.name << ": " << f.out;
        EXPECT_NE(f.out.find(c.output), std::string::npos) << c.name << ": " << f.out;
    }
}

TEST(IngestCommand, AReloadRefusesAFaultyFileAndTakesAGoodOne) {
    TempDir t;
    mkdir(t.path("broker").c_str(), 0700);
    Broker broker(t.path("broker"));
    TestDatabase tdb;
    const std::string path = t.write("ingest.json", config(broker.url(), tdb.conninfo()));
    const std::string log = t.path("ingest.log");
    ChildProcess ingest({KOVRIN_INGEST_PATH, "run", "--config", path}, log);
    // The default action of SIGHUP ends a process, so the signal must wait until the program is
    // well past its start.
    ASSERT_TRUE(log_says(log, "connected to", 20)) << text_of(log);
    t.write("ingest.json", R"({"brokers": []})");
    ingest.signal(SIGHUP);
    ASSERT_TRUE(log_says(log, "configuration refused, going on as before", 20)) << text_of(log);
    EXPECT_NE(text_of(log).find("\"brokers\" must be a list"), std::string::npos) << text_of(log);
    // No status yet means the process still runs: the refusal did not end it.
    EXPECT_FALSE(ingest.wait(0).has_value());
    t.write("ingest.json", config(broker.url(), tdb.conninfo()));
    ingest.signal(SIGHUP);
    ASSERT_TRUE(log_says(log, "configuration reloaded", 20)) << text_of(log);
    ingest.signal(SIGTERM);
    // A wait that times out holds no value, which is unequal to 0, so a hanging shutdown fails
    // here as well.
    EXPECT_EQ(ingest.wait(10000), 0) << text_of(log);
}
