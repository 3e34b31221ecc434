// A running `run` seen from outside: `status` and its exit status, the
// events streamed to a subscriber of the control socket, and `watch`
// attached to the runner in a terminal of 80 x 24.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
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
    return run_program(argv, 60000);
}

// Three named meters on one simulated line, in two locations, a control
// socket of the test's own.
struct Site {
    explicit Site(int interval_ms = 200)
        : sim(sim_path(), {"--slaves", "1-3"}), socket(tmp.path("ctl.sock")) {
        Json::Value meters;
        for (int id = 1; id <= 3; ++id) {
            Json::Value m = meter_config(sim.port(), id);
            m["slave"] = id;
            m["name"] = "Feeder " + std::to_string(id);
            m["location"] = id == 1 ? "Panel A" : "Panel B";
            meters.append(m);
        }
        Json::Value doc = parsed(config_json(meters, {}, interval_ms));
        doc["control_socket"] = socket;
        cfg = tmp.write("gw.json", Json::FastWriter().write(doc));
    }
    // A run whose failed polls age the last cycle by ten minutes each: a
    // meter that stops answering is stale at once.
    std::unique_ptr<Runner> start() {
        auto r = std::make_unique<Runner>(
            std::vector<std::string>{"run", "--config", cfg, "--json", "--test-clock-step", "600"});
        for (int id = 1; id <= 3; ++id)
            EXPECT_TRUE(r->wait_for(
                [id](const Json::Value& e) {
                    return e["event"] == "status" && e["device_id"] == id && e["state"] == "fresh";
                },
                20000))
                << "meter " << id << " never fresh";
        return r;
    }

    TempDir tmp;
    SimProcess sim;
    std::string socket;
    std::string cfg;
};

class Subscriber {
public:
    explicit Subscriber(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        const std::string ask = "{\"op\":\"subscribe\"}\n";
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL) == ssize_t(ask.size());
    }
    ~Subscriber() { close(fd_); }
    bool ok() const { return ok_; }
    // The next line; empty when none comes within `ms`.
    std::string line(int ms = 20000) {
        for (;;) {
            if (const auto end = in_.find('\n'); end != std::string::npos) {
                std::string l = in_.substr(0, end);
                in_.erase(0, end + 1);
                return l;
            }
            pollfd p{fd_, POLLIN, 0};
            char buf[8192];
            if (poll(&p, 1, ms) <= 0) return {};
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            in_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string in_;
};

// `status` lists every meter with its name, location and health, the line
// with its bus load; 0 while all are fresh, 1 once one is stale, which it
// names with its last error.
TEST(Attach, StatusListsTheMetersAndFailsOnAStaleOne) {
    Site site;
    auto run = site.start();
    const Finished fresh = gw({"status", "--config", site.cfg});
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    for (const char* word :
         {"Feeder 1 (1)", "Feeder 3 (3)", "Panel A", "Panel B", "fresh", "bus load", "of 200 ms"})
        EXPECT_NE(fresh.out.find(word), std::string::npos) << word << "\n" << fresh.out;

    const Finished json = gw({"status", "--config", site.cfg, "--json"});
    ASSERT_EQ(json.status, 0) << json.out;
    const Json::Value doc = parsed(json.out);
    ASSERT_EQ(doc["meters"].size(), 3u) << json.out;
    for (const Json::Value& m : doc["meters"]) {
        EXPECT_GT(m["cycles"].asInt(), 0) << m;
        EXPECT_LT(m["last_cycle_age_ms"].asInt(), 5000) << m;
    }
    ASSERT_EQ(doc["lines"].size(), 1u) << json.out;
    EXPECT_GT(doc["lines"][0]["bus_load"].asDouble(), 0) << json.out;

    ASSERT_EQ(site.sim.command("2: silent on"), "ok");
    ASSERT_TRUE(run->wait_for("status", "state", "stale", 30000)) << "meter 2 never stale";
    const Finished stale = gw({"status", "--config", site.cfg, "--json"});
    EXPECT_EQ(stale.status, 1) << stale.out;
    const Json::Value after = parsed(stale.out);
    EXPECT_EQ(after["meters"][1]["state"].asString(), "stale") << stale.out;
    EXPECT_FALSE(after["meters"][1]["last_error"].asString().empty()) << stale.out;
    EXPECT_EQ(after["meters"][0]["state"].asString(), "fresh") << stale.out;
    run->stop(SIGTERM);
    EXPECT_EQ(run->finish(30000), 0);

    const Finished gone = gw({"status", "--config", site.cfg});
    EXPECT_EQ(gone.status, 1) << gone.out;
    EXPECT_NE(gone.out.find("no runner answers"), std::string::npos) << gone.out;
}

// A subscriber gets the meters' state at once, then the very lines that
// `run --json` prints, until it leaves; the runner goes on.
TEST(Attach, SubscribersGetTheLinesOfRunJson) {
    Site site;
    auto run = site.start();
    Subscriber sub(site.socket);
    ASSERT_TRUE(sub.ok());
    std::set<std::string> first, kinds;
    std::vector<std::string> records;
    while (records.size() < 6) {
        const std::string line = sub.line();
        ASSERT_FALSE(line.empty()) << "the stream ended";
        const Json::Value e = parsed(line);
        ASSERT_TRUE(e.isMember("event")) << line;
        kinds.insert(e["event"].asString());
        if (records.empty()) first.insert(e["event"].asString() + e["device_id"].asString());
        if (e["event"] == "record") records.push_back(line);
    }
    for (const char* seen : {"status1", "values1", "counters1", "status3"})
        EXPECT_EQ(first.count(seen), 1u) << seen << " not in the state sent first";
    {
        Subscriber leaves(site.socket);
        ASSERT_FALSE(leaves.line().empty());
    }
    run->stop(SIGTERM);
    ASSERT_EQ(run->finish(30000), 0);
    std::set<std::string> printed;
    for (const Json::Value& e : run->named("record")) printed.insert(Json::FastWriter().write(e));
    for (const std::string& line : records)
        EXPECT_EQ(printed.count(Json::FastWriter().write(parsed(line))), 1u)
            << line << " is not a line run printed";
    // No kind that run leaves out of its lines (the outputs' bookkeeping).
    for (const std::string& kind : kinds)
        EXPECT_FALSE(run->named(kind).empty()) << kind << " events are not among run's lines";
}

std::string tmux_path() {
    for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// `watch` in a terminal of 80 x 24 while `run` holds the port: its title
// names the runner, every meter's row shows its values.
TEST(Attach, WatchShowsTheRunnersMetersInATerminal) {
    const std::string tmux = tmux_path();
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
    Site site;
    auto run = site.start();
    const std::string server = site.tmp.path("tmux.sock");
    const std::string command = "exec $KOVRIN_EXEC_WRAPPER " + gw_path() + " watch --config " +
                                site.cfg + " 2>" + site.tmp.path("watch.err");
    ASSERT_EQ(
        run_program({tmux, "-S", server, "new-session", "-d", "-x", "80", "-y", "24", command})
            .status,
        0);
    std::string screen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto complete = [&screen] {
        if (screen.find("watching the runner (pid ") == std::string::npos) return false;
        for (const char* row : {"Feeder 1 fresh", "Feeder 2 fresh", "Feeder 3 fresh"}) {
            const size_t at = screen.find(row);
            // A voltage on the row: digits, a point, one digit.
            if (at == std::string::npos || screen.find('.', at) > screen.find('\n', at))
                return false;
        }
        return true;
    };
    while (!complete() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        screen = run_program({tmux, "-S", server, "capture-pane", "-p"}).out;
    }
    run_program({tmux, "-S", server, "kill-server"});
    EXPECT_TRUE(complete()) << screen;
    for (const std::string& line : {screen.substr(0, screen.find('\n'))})
        EXPECT_LE(line.size(), 80u) << line;
    run->stop(SIGTERM);
    EXPECT_EQ(run->finish(30000), 0);
}
}  // namespace
