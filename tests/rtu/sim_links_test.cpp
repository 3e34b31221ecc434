// kovrin-sim on each of its links, seen byte for byte by a bare master: the
// same meter on a pseudo-terminal, over RTU over TCP and over Modbus TCP,
// its faults on the wire, the fixed path of its terminal, and its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "framework/line_transport.h"
#include "sim/frame.h"
#include "sim/mbap.h"
#include "sim_master.h"
#include "sim_runs.h"
#include "wire_client.h"

using namespace kovrin::framework;
using namespace kovrin;

namespace {
using sim::Frame;

using Link = SimLinkKind;
const auto& kLinks = kSimLinks;
using Master = SimMaster;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Frame cat(Frame a, const Frame& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// mkdtemp writes the final name over the X's, so the template has to be a writable array. Callers
// remove the directory with rmdir, which works only once it is empty.
std::string temp_dir() {
    char dir[] = "/tmp/kovrin-sim-test-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    return dir;
}

std::string link_target(const std::string& path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// lstat looks at the path itself, so a link whose terminal is gone still counts as there; stat
// would follow it and fail.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}
}  // namespace

// Functions 3, 6 and 16, exceptions and slave addressing alike on every link.
TEST(SimLinks, ServeTheMeterAlike) {
    const std::string profile = write_profile({{4096, 23050}, {4097, 23100}});
    struct Exchange {
        const char* name;
        Frame request;
        Frame reply;  // RTU; empty: no reply
    };
    // The order is part of the test: 4098 to 4100 are written, the read at 2 begins a cycle, and
    // only then are 22000, 1 and 2 read back. The request to slave 2 stands between reads of slave
    // 1 to show that the meter still answers after one it ignored.
    const std::vector<Exchange> exchanges = {
        {"read", sim::encode_read_request(1, 4096, 2), sim::encode_read_reply(1, {23050, 23100})},
        {"write one", sim::encode_write_one_request(1, 4098, 22000),
         sim::encode_write_reply(1, 6, 4098, 22000)},
        {"write many", sim::encode_write_many_request(1, 4099, {1, 2}),
         sim::encode_write_reply(1, 16, 4099, 2)},
        {"a cycle starts", sim::encode_read_request(1, 2, 1), sim::encode_read_reply(1, {0})},
        {"written values", sim::encode_read_request(1, 4098, 3),
         sim::encode_read_reply(1, {22000, 1, 2})},
        {"another slave", sim::encode_read_request(2, 4096, 2), {}},
        {"after another slave", sim::encode_read_request(1, 4097, 1),
         sim::encode_read_reply(1, {23100})},
        {"input registers",
         [] {
             // Laid out by hand: slave 1, function 4, start register 0, count 1. The meter refuses
             // the function itself with exception 1, while a read of 0 registers gets exception 3.
             Frame f{1, 4, 0, 0, 0, 1};
             sim::seal(f);
             return f;
         }(),
         sim::encode_exception(1, 4, 1)},
        {"read of 0 registers", sim::encode_read_request(1, 4096, 0),
         sim::encode_exception(1, 3, 3)},
    };
    for (const Link& link : kLinks) {
        SCOPED_TRACE(link.name);
        SimProcess sim(sim_path(), with({"--profile", profile}, link.args));
        ASSERT_EQ(sim.kind(), link.name);
        Master master(sim);
        for (const Exchange& e : exchanges) {
            // Silence can only be shown by waiting it out, so where no reply is due the wait is
            // 200 ms instead of 2000.
            const Frame got = master.ask(e.request, e.reply.empty() ? 200 : 2000);
            EXPECT_EQ(sim::to_hex(got),
                      sim::to_hex(e.reply.empty() ? e.reply : master.framed(e.reply)))
                << e.name;
        }
        // Nine exchanges less the one for slave 2: exceptions count as served, a request for
        // another slave does not.
        EXPECT_EQ(sim.stop(), "served: 8 requests, faults: 0");
    }
    unlink(profile.c_str());
}

// The gateway's own master reads a cycle and writes on every link, each
// named as a configuration names it.
TEST(SimLinks, TheLineMasterReadsAndWritesOnEveryLink) {
    const std::string profile = write_profile({{4096, 23050}, {4125, 5001}, {8192, 7}});
    for (const Link& link : kLinks) {
        SCOPED_TRACE(link.name);
        SimProcess sim(sim_path(), with({"--profile", profile}, link.args));
        LineSettings settings;
        settings.port = link.args.empty() ? sim.where() : sim.kind() + "://" + sim.where();
        settings.response_timeout_ms = 1000;
        std::string why;
        std::unique_ptr<ModbusTransport> master = make_line_transport(settings, why);
        ASSERT_TRUE(master) << why;
        struct Read {
            int first, count;
            std::vector<uint16_t> words;
        };
        // Registers the profile does not name read 0, so 4096 gives 23050 and 4097 beside it 0.
        // The read of 4098 shows that the values written below were not there before.
        const Read cycle[] = {{2, 4, {0, 0, 0, 0}},
                              {4096, 2, {23050, 0}},
                              {4125, 1, {5001}},
                              {8192, 2, {7, 0}},
                              {4098, 2, {0, 0}}};
        for (const Read& r : cycle) {
            const ModbusReply got = master->read_registers(r.first, r.count);
            EXPECT_EQ(got.kind, ModbusReply::Ok) << r.first << ": " << got.error;
            EXPECT_EQ(got.words, r.words) << r.first;
        }
        // A write's reply comes back as words: the echoed value for one register, function 16 and
        // the register count for several.
        EXPECT_EQ(master->write_register(4098, 21000).words, (std::vector<uint16_t>{21000}));
        EXPECT_EQ(master->write_registers(4099, {1, 2}).words, (std::vector<uint16_t>{16, 2}));
        master->read_registers(2, 4);  // a new cycle: the written values are the meter's
        EXPECT_EQ(master->read_registers(4098, 3).words, (std::vector<uint16_t>{21000, 1, 2}));
        master.reset();
        EXPECT_EQ(sim.stop(), "served: 9 requests, faults: 0");
    }
    unlink(profile.c_str());
}

// Every fault kind fails the master's exchange with its reason over RTU
// over TCP, and the next exchange is whole again; the pseudo-terminal shows
// the kinds that put bytes beside a whole reply (the others are the line
// tests' on it).
TEST(SimLinks, EveryFaultFailsTheLineMastersExchange) {
    const std::string profile = write_profile({{4125, 5001}, {4131, 1234}});
    struct Case {
        const char* kind;
        const char* reason;
        bool on_pty;
    };
    const Case cases[] = {
        {"silent", "time-out", false},
        {"crc", "bad CRC", false},
        {"exception", "exception reply 4", false},
        {"short", "cut short", false},
        {"wrongslave", "another slave", false},
        {"delay", "time-out", false},
        {"duplicate", "after the reply", true},
        {"stacked", "after the reply", true},
    };
    for (const Link& link : kLinks) {
        const bool pty = link.args.empty();
        if (std::string(link.name) == "tcp") continue;  // no silence, no CRC, ids of its own
        SCOPED_TRACE(link.name);
        // The delayed reply leaves after 200 ms and the master gives up after 150, so it comes
        // about 50 ms too late and the case ends as a time-out.
        SimProcess sim(sim_path(), with({"--profile", profile, "--delay-ms", "200"}, link.args));
        LineSettings settings;
        settings.port = pty ? sim.where() : sim.kind() + "://" + sim.where();
        settings.response_timeout_ms = 150;
        std::string why;
        std::unique_ptr<ModbusTransport> master = make_line_transport(settings, why);
        ASSERT_TRUE(master) << why;
        for (const Case& c : cases) {
            if (pty && !c.on_pty) continue;
            SCOPED_TRACE(c.kind);
            ASSERT_EQ(sim.command(std::string("fault ") + c.kind + " 1"), "ok");
            // A read reply does not name its registers, and those for 4125 and 4131 are equally
            // long, so a stacked 5001 could pass for the answer to 4131. The real reply behind it
            // gives it away, hence the reason "after the reply".
            if (std::string(c.kind) == "stacked") {
                master->read_registers(4125, 1);  // the first reply has none before it
            }
            const ModbusReply bad = master->read_registers(4131, 1);
            EXPECT_EQ(bad.kind, ModbusReply::Failed) << bad.error;
            EXPECT_NE(bad.error.find(c.reason), std::string::npos) << bad.error;
            ASSERT_EQ(sim.command(std::string("fault ") + c.kind + " 0"), "ok");
            const ModbusReply good = master->read_registers(4131, 1);
            EXPECT_EQ(good.words, (std::vector<uint16_t>{1234})) << good.error;
        }
    }
    unlink(profile.c_str());
}

// A duplicate follows its reply at once; a stacked reply comes behind the
// one before it.
TEST(SimLinks, DuplicateAndStackedRepliesOnTheWire) {
    const std::string profile = write_profile({{4125, 5001}, {4131, 1234}});
    const Frame freq = sim::encode_read_reply(1, {5001}), angle = sim::encode_read_reply(1, {1234});
    for (const Link& link : kLinks) {
        SCOPED_TRACE(link.name);
        {
            SimProcess sim(sim_path(),
                           with({"--profile", profile, "--fault", "duplicate:1"}, link.args));
            Master master(sim);
            const Frame got = master.ask(sim::encode_read_request(1, 4125, 1));
            EXPECT_EQ(sim::to_hex(got), sim::to_hex(cat(master.framed(freq), master.framed(freq))))
                << "duplicate";
        }
        {
            // A new process, so that no reply from the duplicate run can be stacked before the
            // first one here.
            SimProcess sim(sim_path(),
                           with({"--profile", profile, "--fault", "stacked:1"}, link.args));
            Master master(sim);
            const Frame first = master.ask(sim::encode_read_request(1, 4125, 1));
            EXPECT_EQ(sim::to_hex(first), sim::to_hex(master.framed(freq)))
                << "first reply: nothing before it";
            const Frame got = master.ask(sim::encode_read_request(1, 4131, 1));
            // On Modbus TCP the old reply keeps its own transaction number: the first ask is 0x101
            // and the second 0x102, so framed(freq, 1) counts back to 0x101. On the RTU links the
            // count changes nothing.
            EXPECT_EQ(sim::to_hex(got),
                      sim::to_hex(cat(master.framed(freq, 1), master.framed(angle))))
                << "stacked";
        }
    }
    unlink(profile.c_str());
}

// The pseudo-terminal is left out, as it has no connections to accept. Each master lives for one
// turn of the loop and asks once, which makes 3 requests. Without a profile, registers 2 and 3
// read the simulator's own 0 and 10000.
TEST(SimLinks, TcpServesOneMasterAfterAnother) {
    for (const Link& link : kLinks) {
        if (link.args.empty()) continue;
        SCOPED_TRACE(link.name);
        SimProcess sim(sim_path(), link.args);
        for (int i = 0; i < 3; ++i) {
            Master master(sim);
            const Frame got = master.ask(sim::encode_read_request(1, 2, 2));
            EXPECT_EQ(got, master.framed(sim::encode_read_reply(1, {0, 10000}))) << "master " << i;
        }
        EXPECT_EQ(sim.stop(), "served: 3 requests, faults: 0");
    }
}

// A master that connects and falls silent, with or without half a request
// sent, gives way to the next one once it has been idle a while.
TEST(SimLinks, TcpTakesTheNextMasterWhenOneFallsSilent) {
    struct Case {
        const char* name;
        size_t sent;  // bytes of a request the silent master sends
    };
    const Case cases[] = {{"nothing", 0}, {"half a request", 5}};
    for (const Link& link : kLinks) {
        if (link.args.empty()) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(link.name) + ", " + c.name);
            SimProcess sim(sim_path(), link.args);
            // Declared before the next master and alive to the end of the case, so its connection
            // is still open while the other one asks.
            WireClient silent(sim.kind(), sim.where());
            if (c.sent) {
                Frame part = sim.kind() == "tcp"
                                 ? mbap_request(1, sim::encode_read_request(1, 2, 2))
                                 : sim::encode_read_request(1, 2, 2);
                // Five bytes end inside either request: an RTU read is 8 bytes long, and an MBAP
                // header alone is 7.
                part.resize(c.sent);
                EXPECT_TRUE(silent.exchange(part, 50).empty());
            }
            Master next(sim);
            // The usual 2000 ms is raised to 8000 to leave room for the idle time the silent
            // client must run up first.
            const Frame got = next.ask(sim::encode_read_request(1, 2, 2), 8000);
            EXPECT_EQ(got, next.framed(sim::encode_read_reply(1, {0, 10000})));
        }
    }
}

// Status 1 goes with an address that is refused, status 2 with --link beside --tcp, where there is
// no terminal to name. Port 65536 is one above the highest there is. The localhost run is accepted
// and ends by itself with 0, because run_sim gives it an input already at its end.
TEST(SimLinks, ListenOnLoopbackUnlessTold) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {{"--tcp", "0.0.0.0:0"}, 1, "not a loopback address"},
        {{"--rtu-tcp", "0.0.0.0:0"}, 1, "not a loopback address"},
        {{"--tcp", "127.0.0.1"}, 1, "is not HOST:PORT"},
        {{"--tcp", "127.0.0.1:65536"}, 1, "is not HOST:PORT"},
        {{"--tcp", "localhost:0"}, 0, ""},
        {{"--tcp", "127.0.0.1:0", "--link", "meter"}, 2, "--link"},
    };
    for (const Case& c : cases) {
        std::string errors;
        EXPECT_EQ(run_sim(c.args, errors), c.status) << c.args[1] << ": " << errors;
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.args[1] << ": " << errors;
    }
}

TEST(SimLink, NamesThePtyWhileTheSimulatorRuns) {
    const std::string dir = temp_dir(), path = dir + "/meter";
    {
        SimProcess sim(sim_path(), {"--link", path});
        EXPECT_EQ(sim.read_line(5000), "link: " + path);
        EXPECT_EQ(link_target(path), sim.where());
        // Opened by the link's path and not by where(), so the reply proves that the link leads to
        // the meter.
        WireClient wire("pty", path);
        EXPECT_EQ(wire.exchange(sim::encode_read_request(1, 2, 2)),
                  sim::encode_read_reply(1, {0, 10000}));  // PT 1
        EXPECT_EQ(sim.stop(), "served: 1 requests, faults: 0");
        EXPECT_FALSE(exists(path)) << "removed at exit";
    }
    rmdir(dir.c_str());
}

// A link left by a simulator that was killed is replaced; whatever else is
// at the path stays as it was.
TEST(SimLink, ReplacesOnlyALinkToAPtyThatIsGone) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        bool replaced;
    };
    // A lambda with a capture cannot become the plain function pointer `make`, so the descriptor
    // is static for the lambda to reach it.
    static int in_use;  // another simulator's terminal
    // Held open until the last case is done: closing the master side would remove the terminal and
    // make its link a left-over one.
    in_use = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(unlockpt(in_use), 0);
    const Case cases[] = {
        {"left-over link", [](const std::string& p) { (void)!symlink("/dev/pts/4095", p.c_str()); },
         true},
        {"link to a terminal in use",
         [](const std::string& p) { (void)!symlink(ptsname(in_use), p.c_str()); }, false},
        {"link elsewhere", [](const std::string& p) { (void)!symlink("/dev/null", p.c_str()); },
         false},
        {"file", [](const std::string& p) { std::ofstream(p) << "config\n"; }, false},
        {"directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir(), path = dir + "/meter";
        c.make(path);
        // Empty for the file and the directory, where exists() carries the check after the refused
        // run; for the links the target must be unchanged.
        const std::string before = link_target(path);
        if (c.replaced) {
            SimProcess sim(sim_path(), {"--link", path});
            EXPECT_EQ(link_target(path), sim.where());
            sim.stop();
            EXPECT_FALSE(exists(path));
        } else {
            std::string errors;
            EXPECT_EQ(run_sim({"--link", path}, errors), 1);
            EXPECT_NE(errors.find(": not replaced"), std::string::npos) << errors;
            EXPECT_TRUE(exists(path));
            EXPECT_EQ(link_target(path), before);
            // Only one of the two calls fits what the case made: unlink takes a file or link,
            // rmdir a directory, and the other fails without effect.
            unlink(path.c_str());
            rmdir(path.c_str());
        }
        rmdir(dir.c_str());
    }
    ::close(in_use);
}

// Commands read from a file or /dev/null run out; the meter goes on serving
// until it is told to stop.
TEST(SimInput, EndOfAFileEndsOnlyTheCommands) {
    const std::string dir = temp_dir(), commands = dir + "/commands";
    // The temporary stream is flushed and closed at the end of this statement, before the
    // simulator opens the file.
    std::ofstream(commands) << "set 4096 23456\n";
    struct Case {
        const char* input;
        uint16_t ua;
    };
    const std::string profile = write_profile({{4096, 22000}});
    const Case cases[] = {{"/dev/null", 22000}, {commands.c_str(), 23456}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        SimProcess sim(sim_path(), {"--profile", profile}, c.input);
        // Only the command file yields an answer, and waiting for it makes sure 23456 is set
        // before the master reads.
        if (c.ua != 22000) {
            EXPECT_EQ(sim.read_line(5000), "ok");
        }
        WireClient wire("pty", sim.where());
        EXPECT_EQ(wire.exchange(sim::encode_read_request(1, 2, 1)), sim::encode_read_reply(1, {0}));
        EXPECT_EQ(wire.exchange(sim::encode_read_request(1, 4096, 1)),
                  sim::encode_read_reply(1, {c.ua}));
        EXPECT_TRUE(sim.running());
        EXPECT_EQ(sim.stop(), "served: 2 requests, faults: 0");  // SIGTERM
        EXPECT_EQ(sim.status(), 0);
    }
    unlink(commands.c_str());
    unlink(profile.c_str());
    rmdir(dir.c_str());
}

// Started with `&` from an interactive shell: reading the terminal from the
// background would stop the simulator (SIGTTIN) and leave its line dead.
TEST(SimInput, InTheBackgroundOfATerminalServesOn) {
    // The test keeps the master side and plays the user at the keyboard; the other side can be
    // opened only after unlockpt.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t leader = -1;
    const pid_t sim = start_in_background(ptsname(terminal), out[1], leader);
    ::close(out[1]);
    ASSERT_GT(sim, 0);
    char buf[128] = {};
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    // buf is passed as a pointer, so read has filled it before the string is built, whichever
    // argument is evaluated first. A failed read returns -1, which max turns into an empty string,
    // and the check below fails.
    const std::string first(
        buf, static_cast<size_t>(std::max<ssize_t>(0, read(out[0], buf, sizeof buf - 1))));
    ASSERT_EQ(first.rfind("pty: ", 0), 0u) << first;
    // With "pty: /dev/pts/7" the line break is at 15, and 15 - 5 leaves the 10 characters of the
    // path.
    const std::string pty = first.substr(5, first.find('\n') - 5);

    const std::string typed = "set 4096 1\n";  // for the shell, in the foreground
    // Writing to the master side is typing at the terminal. With input waiting, a simulator that
    // went to read it would be stopped, and the two requests below would go unanswered.
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    WireClient wire("pty", pty);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(wire.exchange(sim::encode_read_request(1, 2, 2)),
                  sim::encode_read_reply(1, {0, 10000}))
            << "request " << i;

    // The signal goes to the simulator but the wait is for the leader: the simulator is the
    // leader's child, not the test's, and its exit status comes through the leader's.
    kill(sim, SIGTERM);
    int status = -1;
    // Waits up to 300 times 10 ms, or 3 s. Once the loop has reaped the leader, the waitpid after
    // it returns -1 and the kill is skipped.
    for (int i = 0; i < 300 && waitpid(leader, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(leader, &status, WNOHANG) == 0) {
        // A stopped process leaves SIGTERM pending, but SIGKILL ends it all the same; the leader
        // then exits with 128 + 9 and the blocking wait returns.
        kill(sim, SIGKILL);
        waitpid(leader, &status, 0);
        ADD_FAILURE() << "SIGTERM did not stop it";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(out[0]);
    ::close(terminal);
}
