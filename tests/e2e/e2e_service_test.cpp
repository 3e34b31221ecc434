// The runner as a systemd notify service, against a stand-in for systemd's
// notification socket: READY once, the watchdog fed between polls at half
// its period, and not fed while a poll is held up by a slow meter.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {
using Clock = std::chrono::steady_clock;

// A datagram socket in the place of systemd's, named to the runner by
// NOTIFY_SOCKET and WATCHDOG_USEC while it lives; it keeps every message.
class NotifySocket {
public:
    // `abstract`: a name of the abstract namespace, "@" and the path, as
    // systemd may give it.
    NotifySocket(const TempDir& dir, long watchdog_usec, bool abstract = false)
        : path_(dir.path("notify")) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path + abstract, path_.c_str(), sizeof addr.sun_path - 2);
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + path_.size());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0)
            throw std::runtime_error("cannot bind " + path_);
        timeval tv{0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setenv("NOTIFY_SOCKET", ((abstract ? "@" : "") + path_).c_str(), 1);
        setenv("WATCHDOG_USEC", std::to_string(watchdog_usec).c_str(), 1);
        reader_ = std::thread([this] {
            char buf[512];
            while (!done_) {
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.emplace_back(buf, static_cast<size_t>(n));
            }
        });
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        stop_reader();
        close(fd_);
    }
    // Once every sender has exited: what they sent is queued on the socket
    // (a datagram is queued when its send returns), so the reader stops and
    // the rest is read until the queue is empty.
    void drain() {
        stop_reader();
        char buf[512];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            if (n > 0) messages_.emplace_back(buf, static_cast<size_t>(n));
    }
    // How many messages were exactly `text`.
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& m : messages_) n += m == text;
        return n;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    void stop_reader() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "[" + s + "] ";
    return out;
}

// Runs `cycles` cycles of one meter; the messages the runner sent and the
// run's length as the test saw it.
struct ServiceRun {
    std::vector<std::string> messages;
    int ready = 0;
    int watchdog = 0;
    Clock::duration took{};
};

ServiceRun run_service(const std::vector<std::string>& sim_args, int cycles, long watchdog_usec,
                       int interval_ms, int timeout_ms, bool abstract = false) {
    SimProcess sim(sim_path(), sim_args);
    TempDir dir;
    NotifySocket socket(dir, watchdog_usec, abstract);
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    meters[0]["timeout_ms"] = timeout_ms;
    const std::string config = dir.write("gw.json", config_json(meters, {}, interval_ms));
    const auto start = Clock::now();
    Runner runner({"run", "--config", config, "--cycles", std::to_string(cycles), "--json"});
    EXPECT_EQ(runner.finish(120000), 0);
    ServiceRun r;
    r.took = Clock::now() - start;
    socket.drain();
    r.messages = socket.messages();
    r.ready = socket.count("READY=1");
    r.watchdog = socket.count("WATCHDOG=1");
    return r;
}
}  // namespace

TEST(ServiceNotify, ReadyOnceThenTheWatchdogAtHalfItsPeriod) {
    const long period_us = 40000;
    const int cycles = 10, interval_ms = 40;
    const ServiceRun r = run_service({}, cycles, period_us, interval_ms, 1000);
    EXPECT_EQ(r.ready, 1) << joined(r.messages);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.front(), "READY=1");
    // Every wait between two polls (40 ms) outlasts half the period: each
    // feeds once; never more often than every half period.
    const auto half = std::chrono::microseconds(period_us / 2);
    EXPECT_GE(r.watchdog, cycles / 2) << joined(r.messages);
    EXPECT_LE(r.watchdog, r.took / half + 1) << joined(r.messages);
}

// The service manager's socket named in the abstract namespace is reached
// as a path is; a watchdog meant for another process (WATCHDOG_PID) is not
// fed.
TEST(ServiceNotify, AnAbstractSocketAndAWatchdogForAnotherProcess) {
    const struct {
        const char* name;
        bool abstract;
        const char* watchdog_pid;  // nullptr: not set
        bool fed;
    } cases[] = {
        {"abstract socket", true, nullptr, true},
        {"the watchdog of process 1", false, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.watchdog_pid) setenv("WATCHDOG_PID", c.watchdog_pid, 1);
        const ServiceRun r = run_service({}, 4, 40000, 40, 1000, c.abstract);
        unsetenv("WATCHDOG_PID");
        EXPECT_EQ(r.ready, 1) << joined(r.messages);
        EXPECT_EQ(r.watchdog > 0, c.fed) << joined(r.messages);
    }
}

// Every request answered 300 ms late: a cycle of six requests holds the
// poll up for many watchdog periods, and nothing feeds the watchdog then.
// The line is alive only in the wait between the two polls and in the wait
// after the last one, while its cycle is held for one time-out (400 ms):
// there it feeds at most every quarter period.
TEST(ServiceNotify, NoWatchdogWhileAPollIsHeldUp) {
    const long period_us = 40000;
    const int timeout_ms = 400;
    const ServiceRun r =
        run_service({"--fault", "delay:1", "--delay-ms", "300"}, 2, period_us, 10, timeout_ms);
    const auto half = std::chrono::microseconds(period_us / 2);
    ASSERT_GE(r.took / half, 150) << "the polls were not held up";
    EXPECT_EQ(r.ready, 1) << joined(r.messages);
    const long waits_feeds = 2 + 2 * timeout_ms * 1000L / (period_us / 4);
    EXPECT_LE(r.watchdog, waits_feeds) << joined(r.messages);
}

// Under systemd (JOURNAL_STREAM names the stream) every line the runner
// writes for a person starts with its priority; --json events do not, nor
// lines on another stream.
TEST(ServiceNotify, JournalLinesCarryTheirPriority) {
    SimProcess sim(sim_path());
    TempDir dir;
    const std::string good = dir.write("good.json", one_meter_json(sim.port()));
    const std::string bad = dir.write("bad.json", "{}");
    Json::Value debug_doc;
    Json::Reader().parse(one_meter_json(sim.port()), debug_doc);
    debug_doc["log_level"] = "debug";
    const std::string debug = dir.write("debug.json", Json::FastWriter().write(debug_doc));
    struct Case {
        const char* name;
        std::string args;
        const char* into;     // the redirection of the stream under test
        const char* journal;  // JOURNAL_STREAM: "this" (the stream's own) or a value
        std::string line;     // the start of one of its lines
    };
    const std::vector<Case> cases = {
        {"bad configuration", "run --config " + bad, "2>>", "this", "<3>kovrin-gw: "},
        {"the journal", "run --cycles 1 --config " + good, "2>>", "this",
         "<6>meter 1: status 不支持变量 (fresh)"},
        {"each cycle's lines, asked for", "run --cycles 1 --values --config " + good, "2>>", "this",
         "<6>meter 1: record 5156"},
        {"each cycle's lines at debug", "run --cycles 1 --config " + debug, "2>>", "this",
         "<7>meter 1: record 5156"},
        {"JSON events", "run --cycles 1 --json --config " + good, ">>", "this",
         R"({"event":"record")"},
        {"another stream", "run --cycles 1 --config " + good, "2>>", "1:1",
         "meter 1: status 不支持变量 (fresh)"},
        {"the plug-in's lines, asked for", "run -v --cycles 1 --config " + good, "2>>", "this",
         "<7>rvSize is 0"},
        {"the plug-in's lines, counted", "run --cycles 1 --config " + good, "2>>", "this",
         "<6>kovrin-gw: the plug-in printed 1 line (rvSize is 0: 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.path("log");
        const std::string journal =
            std::string(c.journal) == "this" ? "$(stat -c %d:%i \"$1\")" : c.journal;
        const Finished f =
            run_program({"/bin/sh", "-c",
                         ": >\"$1\"; JOURNAL_STREAM=" + journal + " $KOVRIN_EXEC_WRAPPER \"$0\" " +
                             c.args + " " + c.into + "\"$1\"; cat \"$1\"",
                         gw_path(), log});
        EXPECT_NE(("\n" + f.out).find("\n" + c.line), std::string::npos) << f.out;
    }
}

// `systemctl reload` waits from RELOADING=1 to READY=1: a reload that is
// taken and one that is refused both end with READY=1.
TEST(ServiceNotify, AReloadIsBracketedByReloadingAndReady) {
    SimProcess sim(sim_path());
    TempDir dir;
    NotifySocket socket(dir, 600000000);
    const std::string good = one_meter_json(sim.port());
    const std::string config = dir.write("gw.json", good);
    Runner runner({"run", "--config", config, "--json"}, dir.path("err"));
    ASSERT_TRUE(runner.wait_for("record", "", "", 30000));
    const auto ready_count = [&](int n) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (socket.count("READY=1") < n && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return socket.count("READY=1") >= n;
    };
    for (const std::string& text : {good, std::string("{")}) {
        SCOPED_TRACE(text);
        const int before = socket.count("READY=1");
        dir.write("gw.json", text);
        runner.stop(SIGHUP);
        ASSERT_TRUE(ready_count(before + 1)) << joined(socket.messages());
    }
    runner.stop(SIGTERM);
    ASSERT_EQ(runner.finish(30000), 0);
    socket.drain();
    std::vector<std::string> states;
    for (const auto& m : socket.messages()) {
        if (m == "WATCHDOG=1") continue;
        states.push_back(m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0 ? "RELOADING=1" : m);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "RELOADING=1",
                                                "READY=1"}))
        << joined(socket.messages());
}
