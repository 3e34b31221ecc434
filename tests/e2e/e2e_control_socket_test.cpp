// Control requests and register reads through a running runner's control
// socket, while it polls the simulator.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {
// `kovrin-gw ARGS` with its standard error joined to its output.
Finished gw(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" \"$@\" 2>&1",
                                  gw_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 60000);
}

// A connection to a control socket, spoken to a line at a time.
class SocketClient {
public:
    explicit SocketClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SocketClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send_text(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // The next reply line; empty when none comes in 30 s or the runner
    // closed the connection.
    std::string reply() {
        for (;;) {
            if (const auto end = in_.find('\n'); end != std::string::npos) {
                const std::string line = in_.substr(0, end);
                in_.erase(0, end + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            if (poll(&p, 1, 30000) <= 0) return {};
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string ask(const std::string& line) { return send_text(line + "\n") ? reply() : ""; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string in_;
};

Json::Value parsed(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// The 16-bit words of a `read --json` output.
std::vector<uint16_t> words_of(const std::string& out) {
    std::vector<uint16_t> words;
    const Json::Value doc = parsed(out);
    for (const Json::Value& w : doc["words"]) words.push_back(static_cast<uint16_t>(w.asUInt()));
    return words;
}

bool has_record(const Json::Value& e) { return e["event"].asString() == "record"; }

// A simulator on a pseudo-terminal and the configuration of one meter on it
// with a control socket of the test's own.
struct Site {
    explicit Site(const std::vector<std::string>& sim_args = {}, int interval_ms = 100,
                  const std::string& socket_value = "")
        : sim(sim_path(), sim_args), socket(tmp.path("ctl.sock")) {
        Json::Value meters;
        meters.append(meter_config(sim.port()));
        doc = parsed(config_json(meters, {}, interval_ms));
        doc["control_socket"] = socket_value.empty() ? socket : socket_value;
        write_config();
    }
    void write_config() { cfg = tmp.write("gw.json", Json::FastWriter().write(doc)); }
    std::unique_ptr<Runner> start(const std::vector<std::string>& extra = {},
                                  const std::string& error_path = {}) {
        std::vector<std::string> args{"run", "--config", cfg, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = std::make_unique<Runner>(args, error_path);
        EXPECT_TRUE(r->wait_for(has_record, 20000)) << "no record";
        return r;
    }

    TempDir tmp;
    SimProcess sim;
    std::string socket;
    Json::Value doc;
    std::string cfg;
};

size_t records(const Runner& r) { return r.named("record").size(); }

// A write and a report while run polls: the write reaches the meter and
// shows in the next records, polling goes on, no cycle is lost, and the
// run ends with 0. The journal says who wrote what, and how it ended.
TEST(ControlSocket, WritesAndReportsGoThroughTheRunnerWhilePollingGoesOn) {
    Site site;
    const std::string err = site.tmp.path("err.txt");
    auto run = site.start({}, err);
    const Finished report =
        gw({"control", "--config", site.cfg, "--code", "801", "--poll", "--json"});
    ASSERT_EQ(report.status, 0) << report.out;
    const Json::Value event = parsed(report.out);
    EXPECT_EQ(event["event"].asString(), "control") << report.out;
    EXPECT_EQ(event["result"].asInt(), 0) << report.out;
    EXPECT_TRUE(parsed(event["text"].asString()).isObject()) << report.out;

    const Finished write =
        gw({"control", "--config", site.cfg, "--code", "206", "--words", "4096,24150"});
    ASSERT_EQ(write.status, 0) << write.out;
    EXPECT_NE(write.out.find("write confirmed (outcome 1)"), std::string::npos) << write.out;
    // Bytes 4.. of a record hold the registers 2..5, then 4096.
    const auto written = run->wait_for(
        [](const Json::Value& e) {
            const auto words = record_words(e["hex"].asString());
            return has_record(e) && words.size() > 4 && words[4] == 24150;
        },
        20000);
    ASSERT_TRUE(written) << "the written value never showed in a record";
    const size_t before = records(*run);
    for (size_t more = 0; more < 3; ++more) ASSERT_TRUE(run->wait_for(has_record, 20000));
    EXPECT_GE(records(*run), before + 3);

    const Finished read = gw({"read", "--config", site.cfg, "--register", "4096", "--count", "1"});
    ASSERT_EQ(read.status, 0) << read.out;
    EXPECT_NE(read.out.find("register  hex     decimal\n4096      0x5e56  24150\n"),
              std::string::npos)
        << read.out;

    run->stop(SIGTERM);
    ASSERT_EQ(run->finish(30000), 0);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(
        said.find("meter 1: write of register 4096 = 24150 asked by the control socket (pid "),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("): confirmed\n"), std::string::npos) << said;
    const auto counters = run->named("counters");
    ASSERT_FALSE(counters.empty());
    EXPECT_EQ(counters.back()["errors"].asInt(), 0) << counters.back();
    EXPECT_FALSE(counters.back().isMember("discarded_cycles")) << counters.back();
    EXPECT_EQ(static_cast<size_t>(counters.back()["cycles"].asInt()), records(*run))
        << counters.back();
}

// The same words whether read over the port or through the runner that
// holds it; an exception reply is named, and a meter the configuration
// does not have is refused, either way.
TEST(ControlSocket, ReadGivesTheSameWordsThroughTheSocketAndDirectly) {
    TempDir profiles;
    Site site({"--profile", profiles.write("p.json", profile_json(distinct_profile()))});
    const std::vector<std::string> block{"read", "--config", site.cfg, "--register",
                                         "4096", "--count",  "13",     "--json"};
    const Finished direct = gw(block);
    ASSERT_EQ(direct.status, 0) << direct.out;
    auto run = site.start();
    const Finished through = gw(block);
    ASSERT_EQ(through.status, 0) << through.out;
    EXPECT_EQ(words_of(through.out), words_of(direct.out)) << through.out;
    EXPECT_EQ(words_of(direct.out).size(), 13u) << direct.out;
    EXPECT_EQ(parsed(through.out)["event"].asString(), "read");
    EXPECT_TRUE(parsed(through.out).isMember("ts"));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"no such meter", {"--device", "9", "--register", "4096", "--count", "1"}, 1, "no meter 9"},
        {"count beyond one read", {"--register", "4096", "--count", "126"}, 2, "--count"},
    };
    run->stop(SIGTERM);
    ASSERT_EQ(run->finish(30000), 0);
    run.reset();  // each round below starts its own, or none
    for (bool held : {false, true}) {
        std::unique_ptr<Runner> holder = held ? site.start() : nullptr;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (held ? " through the runner" : " directly"));
            std::vector<std::string> args{"read", "--config", site.cfg};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Finished f = gw(args);
            EXPECT_EQ(f.status, c.status) << f.out;
            EXPECT_NE(f.out.find(c.says), std::string::npos) << f.out;
        }
        // Every request of the meter's now answered with exception 4.
        ASSERT_EQ(site.sim.command("fault exception 1"), "ok");
        const Finished refused =
            gw({"read", "--config", site.cfg, "--register", "4096", "--count", "2"});
        ASSERT_EQ(site.sim.command("fault exception 0"), "ok");
        SCOPED_TRACE(held ? "through the runner" : "directly");
        EXPECT_EQ(refused.status, 3) << refused.out;
        EXPECT_NE(refused.out.find("exception reply 4"), std::string::npos) << refused.out;
        if (holder) {
            holder->stop(SIGTERM);
            EXPECT_EQ(holder->finish(30000), 0);
        }
    }
}

// Whatever comes over the socket is answered, a bad line with an error
// that says what is wrong, and the runner polls on.
TEST(ControlSocket, RefusesBadRequestsClearlyAndPollsOn) {
    Site site;
    auto run = site.start();
    const std::string deep = std::string(50, '[') + std::string(50, ']');
    struct Case {
        const char* name;
        std::string line;
        const char* says;
    };
    const Case cases[] = {
        {"empty line", "", "empty request"},
        {"not JSON", "read 4096", "not JSON"},
        {"not an object", "[1,2]", "not a JSON object"},
        {"too deep", deep, "not JSON"},
        {"no op", R"({"device":1})", "\"op\""},
        {"unknown op", R"({"op":"erase","device":1})", "\"op\""},
        {"device as text", R"({"op":"read","device":"1","register":4096,"count":1})", "\"device\""},
        {"register beyond 16 bits", R"({"op":"read","device":1,"register":65536,"count":1})",
         "\"register\""},
        {"no registers", R"({"op":"read","device":1,"register":4096,"count":0})", "\"count\""},
        {"registers beyond the last", R"({"op":"read","device":1,"register":65535,"count":2})",
         "beyond 65535"},
        {"code as a real", R"({"op":"control","device":1,"code":801.5})", "\"code\""},
        {"body not hex", R"({"op":"control","device":1,"code":801,"body":"zz"})", "\"body\""},
        {"poll as a number", R"({"op":"control","device":1,"code":801,"poll":1})", "\"poll\""},
        {"unknown key", R"({"op":"read","device":1,"register":4096,"count":1,"slave":2})",
         "unknown key \"slave\""},
        {"unknown meter", R"({"op":"read","device":9,"register":4096,"count":1})", "no meter 9"},
        {"another configuration",
         R"({"op":"read","device":1,"register":4096,"count":1,"config":"/elsewhere/gw.json"})",
         "this runner runs"},
        {"a write without its value", R"({"op":"control","device":1,"code":206,"body":"0010"})",
         "not sent: 206 takes a register and a value"},
        {"too long", std::string(70000, 'x'), "longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketClient client(site.socket);
        ASSERT_TRUE(client.connected());
        const Json::Value answer = parsed(client.ask(c.line));
        EXPECT_FALSE(answer["ok"].asBool()) << answer;
        EXPECT_NE(answer["error"].asString().find(c.says), std::string::npos) << answer;
    }
    // A connection outlives a bad line.
    SocketClient client(site.socket);
    ASSERT_TRUE(
        client.send_text("{]\n"
                         R"({"op":"read","device":1,"register":2,"count":4})"
                         "\n"));
    EXPECT_FALSE(parsed(client.reply())["ok"].asBool());
    const Json::Value good = parsed(client.reply());
    EXPECT_TRUE(good["ok"].asBool()) << good;
    EXPECT_EQ(good["words"].size(), 4u) << good;

    const size_t before = records(*run);
    for (size_t more = 0; more < 3; ++more) ASSERT_TRUE(run->wait_for(has_record, 20000));
    EXPECT_GE(records(*run), before + 3);
    run->stop(SIGTERM);
    EXPECT_EQ(run->finish(30000), 0);
}

// The socket is its owner's and group's only, even under a umask that
// would leave the group out, and it goes with its runner.
TEST(ControlSocket, IsOwnerAndGroupOnlyAndGoesWithItsRunner) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        Site site;
        const mode_t before = umask(mask);  // the runner's, inherited
        auto run = site.start();
        umask(before);
        struct stat st {};
        ASSERT_EQ(lstat(site.socket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        run->stop(SIGTERM);
        EXPECT_EQ(run->finish(30000), 0);
        EXPECT_NE(lstat(site.socket.c_str(), &st), 0) << "left behind";
    }
}

// A socket file nobody answers at is taken over; one a runner answers at,
// or a file that is no socket, is left alone and the second runner polls
// without a socket.
TEST(ControlSocket, AStaleSocketIsReplacedALiveOneIsLeftToItsRunner) {
    Site site;
    {
        // Bound, then closed: the file stays, nobody listens.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, site.socket.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    auto run = site.start();
    const Finished first = gw({"read", "--config", site.cfg, "--register", "2", "--count", "4"});
    EXPECT_EQ(first.status, 0) << first.out;

    Site other;  // its own meter, the first one's socket
    const std::string not_a_socket = other.tmp.write("plain.sock", "mine");
    for (const std::string& taken : {site.socket, not_a_socket}) {
        SCOPED_TRACE(taken);
        other.doc["control_socket"] = taken;
        other.write_config();
        const Finished second = gw({"run", "--config", other.cfg, "--cycles", "2"});
        EXPECT_EQ(second.status, 0) << second.out;
        EXPECT_NE(second.out.find("kovrin-gw: warning: control socket " + taken), std::string::npos)
            << second.out;
        EXPECT_NE(second.out.find("running without it"), std::string::npos) << second.out;
    }
    std::ifstream plain(not_a_socket);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), "mine");
    const Finished again = gw({"read", "--config", site.cfg, "--register", "2", "--count", "4"});
    EXPECT_EQ(again.status, 0) << again.out;
    run->stop(SIGTERM);
    EXPECT_EQ(run->finish(30000), 0);
}

// A port a runner holds is reached through its socket or not at all: a
// socket that does not answer, or none, is said, with the holder.
TEST(ControlSocket, AHeldPortWithoutAnAnsweringSocketIsSaid) {
    Site site;
    site.doc["control_socket"] = "";
    site.write_config();
    auto run = site.start();
    struct Case {
        const char* name;
        const char* socket;  // the asking configuration's
        std::string says;
    };
    const Case cases[] = {
        {"no socket", "", "and the configuration has no control socket"},
        {"one nobody answers at", "none.sock",
         "whose control socket " + site.tmp.path("none.sock") + " does not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc = site.doc;
        doc["control_socket"] = c.socket;
        const std::string cfg = site.tmp.write("asks.json", Json::FastWriter().write(doc));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"control", "--config", cfg, "--code", "801"},
              std::vector<std::string>{"read", "--config", cfg, "--register", "2", "--count",
                                       "4"}}) {
            const Finished f = gw(args);
            EXPECT_EQ(f.status, 1) << f.out;
            EXPECT_TRUE(std::regex_search(
                f.out, std::regex("port " + site.sim.port() +
                                  " is held by a running kovrin-gw \\(pid [0-9]+\\)")))
                << f.out;
            EXPECT_NE(f.out.find(c.says), std::string::npos) << f.out;
        }
    }
    run->stop(SIGTERM);
    EXPECT_EQ(run->finish(30000), 0);
}

// A meter that is backed off is not polled for a while; a request for it
// still goes out at its next turn rather than after the back-off.
TEST(ControlSocket, ABackedOffMeterIsReachedAtItsNextTurn) {
    Site site({"--fault", "silent:1"}, 100);
    site.doc["meters"][0]["timeout_ms"] = 100;
    site.doc["backoff_after"] = 1;
    site.doc["backoff_max_ms"] = 600000;
    site.write_config();
    Runner run({"run", "--config", site.cfg, "--json", "--test-counters-ms", "200"});
    // After six failed polls in a row it waits 63 rounds, longer than a
    // request's deadline (about 3 s here).
    ASSERT_TRUE(run.wait_for(
        [](const Json::Value& e) {
            return e["event"].asString() == "counters" && e["skipped_polls"].asInt() >= 57;
        },
        120000));
    const Finished no_cycle = gw({"control", "--config", site.cfg, "--code", "801", "--poll"});
    EXPECT_EQ(no_cycle.status, 1) << no_cycle.out;
    EXPECT_NE(no_cycle.out.find("the poll completed no cycle: the running meter is not_ready"),
              std::string::npos)
        << no_cycle.out;
    ASSERT_EQ(site.sim.command("fault silent 0"), "ok");
    const Finished read = gw({"read", "--config", site.cfg, "--register", "2", "--count", "4"});
    EXPECT_EQ(read.status, 0) << read.out;
    run.stop(SIGTERM);
    EXPECT_EQ(run.finish(30000), 0);
}
}  // namespace

namespace {
// Two lines, a simulator on each: meter 1 on `slow` (given `slow_args`),
// meter 2 on `healthy`, with a control socket of the test's own.
struct TwoLines {
    explicit TwoLines(const std::vector<std::string>& slow_args)
        : slow(sim_path(), slow_args), healthy(sim_path(), {}), socket(tmp.path("ctl.sock")) {
        Json::Value meters;
        meters.append(meter_config(slow.port(), 1));
        meters[0]["timeout_ms"] = 1000;
        meters[0]["retries"] = 0;
        meters.append(meter_config(healthy.port(), 2));
        Json::Value doc = parsed(config_json(meters, {}, 100));
        doc["control_socket"] = socket;
        cfg = tmp.write("gw.json", Json::FastWriter().write(doc));
        run = std::make_unique<Runner>(std::vector<std::string>{"run", "--config", cfg, "--json"});
        EXPECT_TRUE(run->wait_for(
            [](const Json::Value& e) { return has_record(e) && e["device_id"].asInt() == 2; },
            20000))
            << "no record of meter 2";
    }
    ~TwoLines() {
        run->stop(SIGTERM);
        EXPECT_EQ(run->finish(30000), 0);
    }

    TempDir tmp;
    SimProcess slow;
    SimProcess healthy;
    std::string socket;
    std::string cfg;
    std::unique_ptr<Runner> run;
};

std::string read_of(int device) {
    return R"({"op":"read","device":)" + std::to_string(device) + R"(,"register":2,"count":4})";
}

// Whether the runner closes `fd` (rather than leaving it open) within 20 s.
bool closed_by_runner(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 20000) == 1 && recv(fd, &c, 1, 0) == 0;
}
}  // namespace

// A read to a silent meter waits out its time-out on its own line; a read
// to a meter of another line is answered meanwhile.
TEST(ControlSocket, ASlowRequestHoldsNoOtherLine) {
    TwoLines site({"--fault", "silent:1"});
    SocketClient slow(site.socket), healthy(site.socket);
    ASSERT_TRUE(slow.connected() && healthy.connected());
    ASSERT_TRUE(slow.send_text(read_of(1) + "\n"));
    // Two at once to one meter: both answered, one after the other.
    SocketClient again(site.socket);
    ASSERT_TRUE(again.send_text(read_of(2) + "\n"));
    for (const std::string& reply : {healthy.ask(read_of(2)), again.reply()}) {
        const Json::Value answer = parsed(reply);
        EXPECT_TRUE(answer["ok"].asBool()) << answer;
        EXPECT_EQ(answer["words"].size(), 4u) << answer;
    }
    pollfd p{slow.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the silent meter's read answered before the healthy one's";
    EXPECT_NE(slow.reply().find("\"failure\""), std::string::npos);
}

// Connections that send nothing are closed after a few seconds, and while
// they are open they take no slot a request needs.
TEST(ControlSocket, IdleConnectionsAreClosedAndLockNoRequestOut) {
    Site site;
    auto run = site.start();
    std::vector<std::unique_ptr<SocketClient>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<SocketClient>(site.socket));
        ASSERT_TRUE(idle.back()->connected());
    }
    const Finished read = gw({"read", "--config", site.cfg, "--register", "2", "--count", "4"});
    EXPECT_EQ(read.status, 0) << read.out;
    SocketClient quiet(site.socket);
    ASSERT_TRUE(quiet.connected());
    EXPECT_TRUE(closed_by_runner(quiet.fd()));
    run->stop(SIGTERM);
    EXPECT_EQ(run->finish(30000), 0);
}

// A user the socket's mode (0660) leaves out is told that, naming the
// socket, not that nobody answers there.
TEST(ControlSocket, AUserItsModeLeavesOutIsToldPermissionDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    Site site;
    auto run = site.start();
    // The other user reads the configuration and reaches the socket's folder.
    ASSERT_EQ(chmod(site.tmp.path("").c_str(), 0755), 0);
    ASSERT_EQ(chmod(site.cfg.c_str(), 0644), 0);
    const Finished f =
        run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" \"$@\" 2>&1", gw_path(),
                     "read", "--config", site.cfg, "--register", "2", "--count", "4"});
    EXPECT_EQ(f.status, 1) << f.out;
    EXPECT_NE(f.out.find("control socket " + site.socket + ": permission denied"),
              std::string::npos)
        << f.out;
    run->stop(SIGTERM);
    EXPECT_EQ(run->finish(30000), 0);
}
