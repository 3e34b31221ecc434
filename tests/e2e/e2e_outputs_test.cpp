// An output that cannot keep up holds no line up: a reader that stopped
// reading and a history locked by another process leave polling at its
// rate, and a stop signal still ends the runner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t lines_in(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Waits until `done` holds, looking every 100 ms; false after `limit`.
template <class F>
bool eventually(F done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Another process's write lock on the history, held while it lives.
class HistoryLock {
public:
    explicit HistoryLock(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        if (sqlite3_busy_timeout(db_, 10000) != SQLITE_OK) return;
        held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~HistoryLock() {
        if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    bool held() const { return held_; }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// The pipe of standard output holds about 50 cycles of events; the runner
// goes on well past that with nobody reading, and stops on SIGTERM, naming
// the output it left: what a reader did not take is not a failure.
TEST(SlowOutputs, StoppedReaderHoldsNoPollUp) {
    TempDir tmp;
    const std::string snaps = tmp.path("snapshots.jsonl");
    SimProcess sim(sim_path(), {"--seed", "5", "--snapshots", snaps});
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    const std::string err = tmp.path("err.txt");
    Runner gw({"run", "--config", cfg, "--json"}, err);  // its output is never read
    EXPECT_TRUE(eventually([&] { return lines_in(snaps) >= 300; }, std::chrono::seconds(90)))
        << lines_in(snaps) << " cycles started";
    gw.stop(SIGTERM);
    const auto status = gw.exited(30000);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(slurp(err).find("stdout still busy at the end, left behind"), std::string::npos)
        << slurp(err);
}

// The dashboard writing into a pipe nobody reads holds no stop up either:
// SIGTERM ends `watch`, naming the view it left (it used to wait for the
// reader and then crash on the view it had destroyed).
TEST(SlowOutputs, StoppedReaderOfWatchHoldsNoStopUp) {
    TempDir tmp;
    const std::string snaps = tmp.path("snapshots.jsonl");
    SimProcess sim(sim_path(), {"--seed", "7", "--snapshots", snaps});
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    const std::string err = tmp.path("err.txt");
    StoppedReader out(tmp.path("out.fifo"));
    ASSERT_TRUE(out.open_for_reading());
    const auto gw = gw_writing_to(out.path(), {"watch", "--config", cfg}, err);
    EXPECT_TRUE(eventually([&] { return lines_in(snaps) >= 200; }, std::chrono::seconds(90)))
        << lines_in(snaps) << " cycles started";
    gw->signal(SIGTERM);
    const auto status = gw->wait(30000);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(slurp(err).find("console still busy at the end, left behind"), std::string::npos)
        << slurp(err);
}

// Every insert waits out SQLite's busy time-out while another process holds
// the lock; the records go on being polled and shown meanwhile.
TEST(SlowOutputs, LockedHistoryHoldsNoPollUp) {
    TempDir tmp;
    SimProcess sim(sim_path(), {"--seed", "6"});
    const std::string db = tmp.path("history.db");
    Json::Value meters(Json::arrayValue);
    meters.append(meter_config(sim.port()));
    const std::string cfg = tmp.write("gw.json", config_json(meters, db));
    Runner gw({"run", "--config", cfg, "--json"});
    ASSERT_TRUE(gw.wait_for("record", "", "", 30000));
    ASSERT_TRUE(gw.wait_for("record", "", "", 30000)) << "a first record stored";
    HistoryLock lock(db);
    ASSERT_TRUE(lock.held());
    const size_t before = gw.named("record").size();
    const auto records_since = [&] { return gw.named("record").size() - before; };
    // Held up by the lock, 150 records would take 300 s.
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (records_since() < 150 && Clock::now() < until) gw.wait_for("record", "", "", 1000);
    EXPECT_GE(records_since(), 150u) << "polled while the history was locked";
    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(30000), 1) << "records it could not store are a failure";
}

// A loopback port where a broker should be: one that accepts connections and
// never says a word, or one where nothing listens.
class DeadBroker {
public:
    explicit DeadBroker(bool accepting) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (accepting) listen(fd_, 16);  // the kernel accepts; nobody reads
    }
    ~DeadBroker() { close(fd_); }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

// The records wait in the history for the uplink; polling does not.
TEST(SlowOutputs, DeadBrokerHoldsNoPollUp) {
    const struct {
        const char* name;
        bool accepting;
    } cases[] = {{"accepts and never answers", true}, {"nothing listens", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DeadBroker broker(c.accepting);
        const std::string snaps = tmp.path("snapshots.jsonl");
        SimProcess sim(sim_path(), {"--seed", "7", "--snapshots", snaps});
        Json::Value meters(Json::arrayValue);
        meters.append(meter_config(sim.port()));
        Json::Value doc;
        Json::Reader().parse(config_json(meters, tmp.path("history.db")), doc);
        doc["mqtt"]["url"] = broker.url();
        doc["mqtt"]["discovery"] = false;
        Runner gw(
            {"run", "--config", tmp.write("gw.json", Json::FastWriter().write(doc)), "--json"});
        const auto until = Clock::now() + std::chrono::seconds(90);
        while (lines_in(snaps) < 150 && Clock::now() < until) gw.wait_for("record", "", "", 1000);
        EXPECT_GE(lines_in(snaps), 150u) << "cycles started";
        gw.stop(SIGTERM);
        const auto status = gw.exited(30000);
        ASSERT_TRUE(status) << "still running after SIGTERM";
        EXPECT_EQ(*status, 0);
    }
}
}  // namespace

namespace {
// A line that cannot poll its meters within the interval says so once; the
// counters show its load either way.
TEST(LineLoad, OverloadedLineSaysSoOnceAndShowsItsLoad) {
    const struct {
        const char* name;
        int interval_ms;
        size_t warnings;
        bool over;
    } cases[] = {
        {"a cycle takes longer than 1 ms", 1, 1, true},
        {"a second leaves time to spare", 1000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        SimProcess sim(sim_path(), {"--seed", "8"});
        Json::Value meters(Json::arrayValue);
        meters.append(meter_config(sim.port()));
        const std::string cfg = tmp.write("gw.json", config_json(meters, {}, c.interval_ms));
        Runner gw({"run", "--config", cfg, "--cycles", "3", "--json"});
        ASSERT_EQ(gw.finish(60000), 0);
        size_t warnings = 0;
        for (const auto& e : gw.named("warning"))
            warnings += e["message"].asString().find("cannot be polled within the interval") !=
                        std::string::npos;
        EXPECT_EQ(warnings, c.warnings);
        const auto counters = gw.named("counters");
        ASSERT_FALSE(counters.empty());
        EXPECT_EQ(counters.back()["bus_load"].asDouble() > 1, c.over)
            << counters.back()["bus_load"];
    }
}
}  // namespace

namespace {
// A line sleeps until its next poll; a stop wakes it at once, whichever
// signal it is (SIGHUP, a reload, wakes it too: e2e_reload_test.cpp).
TEST(LineSleep, AStopWakesALineLongBeforeItsNextPoll) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir tmp;
        SimProcess sim(sim_path(), {"--seed", "9"});
        Json::Value meters(Json::arrayValue);
        meters.append(meter_config(sim.port()));
        const std::string cfg = tmp.write("gw.json", config_json(meters, {}, 600000));
        Runner gw({"run", "--config", cfg, "--json"});
        ASSERT_TRUE(gw.wait_for("record", "", "", 30000));
        gw.stop(sig);
        EXPECT_EQ(gw.finish(60000), 0) << "not stopped within a tenth of the interval";
        EXPECT_EQ(gw.named("record").size(), 1u);
    }
}
}  // namespace
