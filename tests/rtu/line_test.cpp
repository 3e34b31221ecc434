// The line under a slave whose replies the test writes: framing, the
// silence around frames, faults of every kind, stops, locks and reopening.
#include "framework/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "framework/endpoint.h"
#include "framework/line_transport.h"
#include "framework/stop.h"
#include "framework/trace.h"
#include "scripted_slave.h"

using namespace kovrin::framework;

namespace {
using Chunk = ScriptedSlave::Chunk;
using Bytes = std::vector<uint8_t>;

TEST(Endpoint, PortsNameTheirScheme) {
    struct Case {
        const char* text;
        Endpoint::Kind kind;
        const char* host;
        int port;
        const char* error;  // part of the reason, or nullptr
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", Endpoint::Serial, "", 0, nullptr},
        {"tcp://127.0.0.1:502", Endpoint::Tcp, "127.0.0.1", 502, nullptr},
        {"rtu+tcp://gw.local:4001", Endpoint::RtuTcp, "gw.local", 4001, nullptr},
        {"tcp://[::1]:1502", Endpoint::Tcp, "::1", 1502, nullptr},
        {"tcp://127.0.0.1", Endpoint::Tcp, "", 0, "host:port"},
        {"tcp://:502", Endpoint::Tcp, "", 0, "no host"},
        {"tcp://h:0", Endpoint::Tcp, "", 0, "outside 1..65535"},
        {"tcp://h:65536", Endpoint::Tcp, "", 0, "outside 1..65535"},
        {"tcp://h:50x", Endpoint::Tcp, "", 0, "not a number"},
        {"tcp://::1:502", Endpoint::Tcp, "", 0, "brackets"},
        {"udp://h:502", Endpoint::Serial, "", 0, "unknown scheme"},
        {"", Endpoint::Serial, "", 0, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint e;
        const std::string why = parse_endpoint(c.text, e);
        if (c.error) {
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
            continue;
        }
        ASSERT_EQ(why, "");
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.tcp_port, c.port);
        EXPECT_EQ(frame_facts(e.kind).silence_ends_frame, c.kind != Endpoint::Tcp);
    }
}

TEST(Line, ReopeningWaitsDoubleUpToThirtySeconds) {
    const std::pair<int, long> cases[] = {{1, 1000},  {2, 2000},  {3, 4000},   {5, 16000},
                                          {6, 30000}, {7, 30000}, {64, 30000}, {1 << 30, 30000}};
    for (auto [failures, ms] : cases)
        EXPECT_EQ(Line::reopen_delay(failures).count(), ms) << failures << " failures";
}

// After a time-out the line keeps two more time-outs of silence, at most
// 4 s, never less than one time-out.
TEST(Line, TheLateWindowIsTwoTimeoutsBounded) {
    const std::pair<int64_t, long> cases[] = {{1, 2},       {250, 500},   {1000, 2000},
                                              {2000, 4000}, {3000, 4000}, {60000, 60000}};
    for (auto [timeout, ms] : cases)
        EXPECT_EQ(Line::late_window(timeout).count(), ms) << timeout << " ms time-out";
}

std::unique_ptr<ModbusTransport> transport(const std::string& port, int pause_ms = 0,
                                           int slave = 1) {
    LineSettings s;
    s.port = port;
    s.slave = slave;
    s.serial.baud = 600;  // a silence of 58 ms between frames, wide enough for slow hosts
    s.response_timeout_ms = 250;
    s.pause_ms = pause_ms;
    std::string why;
    auto t = make_line_transport(s, why);
    EXPECT_TRUE(t) << why;
    return t;
}

void expect_value(ModbusTransport& bus, int reg) {
    const ModbusReply r = bus.read_registers(reg, 1);
    ASSERT_EQ(r.kind, ModbusReply::Ok) << r.error;
    EXPECT_EQ(r.words, (std::vector<uint16_t>{ScriptedSlave::value_of(reg)}));
}

// Whose watch a stray frame moves.
enum class Blame { None, Asked, Other, All };

Bytes with_crc(Bytes f) {
    f.resize(f.size() - 2);
    return adu::rtu_frame(f[0], Bytes(f.begin() + 1, f.end()));
}
// The answer of another register: as long as the right one, other words.
Bytes other_answer(const Bytes& right) {
    Bytes f = right;
    f[3] ^= 0x55;
    return with_crc(f);
}

// Every way an RTU reply goes wrong fails its exchange (or, for a stray
// frame before a request, that request's), and the next reads rightly.
class RtuWire : public ::testing::TestWithParam<ScriptedSlave::Kind> {};

TEST_P(RtuWire, EveryWrongReplyFailsAndTheNextIsRight) {
    struct Case {
        const char* name;
        ScriptedSlave::Spoil spoil;
        ErrorKind kind;
        const char* reason;
        int pause_ms;
        bool next_fails;  // the fault shows at the next request
        // Whose watch sees it: a well-formed stray frame is its slave's only,
        // anything else may hide anyone's. Nobody's for an exception (a whole
        // frame of the slave asked) or a time-out with nothing received.
        Blame blame;
    };
    auto burst = [](auto make) {
        return [make](const Bytes& r) { return std::vector<Chunk>{{0, make(r)}}; };
    };
    const Case cases[] = {
        {"repeated in one burst", burst([](Bytes r) {
             Bytes twice = r;
             twice.insert(twice.end(), r.begin(), r.end());
             return twice;
         }),
         ErrorKind::ExtraBytes, "after the reply", 0, false, Blame::Asked},
        // On a loaded host the two sends may still arrive as one burst: either
        // way the repeat is bytes after the reply.
        {"repeated within the silence",
         [](const Bytes& r) {
             return std::vector<Chunk>{{0, r}, {5, r}};
         },
         ErrorKind::ExtraBytes, "after the reply", 0, false, Blame::Asked},
        {"a stale answer stacked before the right one", burst([](const Bytes& r) {
             Bytes f = other_answer(r);
             f.insert(f.end(), r.begin(), r.end());
             return f;
         }),
         ErrorKind::ExtraBytes, "after the reply", 0, false, Blame::Asked},
        {"a stray frame before the next request",
         [](const Bytes& r) {
             return std::vector<Chunk>{{0, r}, {150, other_answer(r)}};
         },
         ErrorKind::ExtraBytes, "before the request", 400, true, Blame::Asked},
        {"bad crc", burst([](Bytes r) {
             r.back() ^= 1;
             return r;
         }),
         ErrorKind::Crc, "bad CRC", 0, false, Blame::All},
        {"exception", burst([](const Bytes& r) {
             return adu::rtu_frame(r[0], {0x83, 4});
         }),
         ErrorKind::Exception, "exception reply 4 (slave device failure)", 0, false, Blame::None},
        {"another slave", burst([](Bytes r) {
             r[0] = 9;
             return with_crc(r);
         }),
         ErrorKind::WrongSlave, "another slave", 0, false, Blame::Other},
        {"another function", burst([](Bytes r) {
             r[1] = 4;
             return with_crc(r);
         }),
         ErrorKind::Malformed, "function 4", 0, false, Blame::Asked},
        {"wrong byte count", burst([](const Bytes& r) {
             return adu::rtu_frame(r[0], {3, 4, 0, 1, 0, 2});
         }),
         ErrorKind::Malformed, "bytes of data", 0, false, Blame::Asked},
        {"cut short", burst([](const Bytes& r) { return Bytes(r.begin(), r.begin() + 4); }),
         ErrorKind::Timeout, "cut short after 4 bytes of 7", 0, false, Blame::All},
        {"silent", [](const Bytes&) { return std::vector<Chunk>{}; }, ErrorKind::Timeout,
         "no reply within 250 ms", 0, false, Blame::None},
        // The reply comes after the time-out, within the late window.
        {"late",
         [](const Bytes& r) {
             return std::vector<Chunk>{{400, r}};
         },
         ErrorKind::Timeout, "no reply within 250 ms", 0, false, Blame::Asked},
    };
    ScriptedSlave slave(GetParam());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = transport(slave.port(), c.pause_ms);
        // Two more meters of the line, never asked: slave 9, whom the wrong
        // reply names, and slave 5.
        auto named = transport(slave.port(), c.pause_ms, 9);
        auto bystander = transport(slave.port(), c.pause_ms, 5);
        expect_value(*bus, 4125);
        const ModbusTransport::LineWatch before = bus->watch();
        const uint64_t named_before = named->watch().disturbances;
        const uint64_t bystander_before = bystander->watch().disturbances;
        slave.spoil_next(c.spoil);
        ModbusReply bad = bus->read_registers(4125, 1);
        if (c.next_fails) {
            EXPECT_EQ(bad.kind, ModbusReply::Ok) << bad.error;
            bad = bus->read_registers(4131, 1);
        }
        EXPECT_EQ(bad.kind, ModbusReply::Failed);
        EXPECT_EQ(bad.error_kind, c.kind) << bad.error;
        EXPECT_NE(bad.error.find(c.reason), std::string::npos) << bad.error;
        EXPECT_NE(bad.error.find("on " + slave.port() + ": "), std::string::npos) << bad.error;
        const ModbusTransport::LineWatch after = bus->watch();
        EXPECT_EQ(after.disturbances > before.disturbances,
                  c.blame == Blame::Asked || c.blame == Blame::All);
        EXPECT_EQ(named->watch().disturbances > named_before,
                  c.blame == Blame::Other || c.blame == Blame::All);
        EXPECT_EQ(bystander->watch().disturbances > bystander_before, c.blame == Blame::All);
        expect_value(*bus, 4131);
        EXPECT_EQ(bus->watch().clean, after.clean + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, RtuWire,
                         ::testing::Values(ScriptedSlave::Pty, ScriptedSlave::RtuTcp),
                         [](const auto& info) {
                             return info.param == ScriptedSlave::Pty ? "Serial" : "RtuOverTcp";
                         });

// Modbus TCP: the MBAP header names the transaction and the unit.
TEST(ModbusTcp, RepliesAreMatchedByTransactionAndUnit) {
    struct Case {
        const char* name;
        ScriptedSlave::Spoil spoil;
        ErrorKind kind;
        const char* reason;
        bool disturbs;  // the watch of the unit asked moves
    };
    auto burst = [](auto make) {
        return [make](const Bytes& r) { return std::vector<Chunk>{{0, make(r)}}; };
    };
    const Case cases[] = {
        {"an earlier transaction", burst([](Bytes r) {
             r[1] ^= 1;
             return r;
         }),
         ErrorKind::Malformed, "reply to transaction", true},
        {"another unit", burst([](Bytes r) {
             r[6] = 9;
             return r;
         }),
         ErrorKind::WrongSlave, "unit 9", false},  // a whole frame of unit 9
        {"exception", burst([](const Bytes& r) {
             return adu::mbap_frame(static_cast<uint16_t>(r[0] << 8 | r[1]), r[6], {0x83, 2});
         }),
         ErrorKind::Exception, "exception reply 2", false},
        {"bytes after the reply", burst([](Bytes r) {
             r.push_back(0);
             return r;
         }),
         ErrorKind::ExtraBytes, "after the reply", true},
        {"a header no server sends", burst([](Bytes r) {
             r[2] = 1;
             return r;
         }),
         ErrorKind::Malformed, "malformed", true},
    };
    ScriptedSlave slave(ScriptedSlave::Tcp);
    auto bus = transport(slave.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_value(*bus, 2);
        const uint64_t before = bus->watch().disturbances;
        slave.spoil_next(c.spoil);
        const ModbusReply bad = bus->read_registers(4125, 1);
        EXPECT_EQ(bad.kind, ModbusReply::Failed);
        EXPECT_EQ(bad.error_kind, c.kind) << bad.error;
        EXPECT_NE(bad.error.find(c.reason), std::string::npos) << bad.error;
        EXPECT_EQ(bus->watch().disturbances > before, c.disturbs);
    }
    expect_value(*bus, 4131);
    const ModbusReply echo = bus->write_registers(20, {1, 2, 3});
    EXPECT_EQ(echo.words, (std::vector<uint16_t>{16, 3})) << echo.error;
    EXPECT_EQ(bus->write_register(16, 7).words, (std::vector<uint16_t>{7}));
}

// A connection the server drops fails the exchange under way; the next
// one connects again.
TEST(TcpLines, ADroppedConnectionIsMadeAgain) {
    for (auto kind : {ScriptedSlave::Tcp, ScriptedSlave::RtuTcp}) {
        ScriptedSlave slave(kind);
        SCOPED_TRACE(slave.port());
        auto bus = transport(slave.port());
        expect_value(*bus, 2);
        slave.hang_up_next();
        const ModbusReply lost = bus->read_registers(4096, 13);
        EXPECT_EQ(lost.kind, ModbusReply::Failed);
        EXPECT_EQ(lost.error_kind, ErrorKind::Port) << lost.error;
        EXPECT_NE(lost.error.find("lost"), std::string::npos) << lost.error;
        expect_value(*bus, 4096);
        EXPECT_EQ(slave.connections(), 2);
    }
}

TEST(SerialLine, APortInUseIsRefusedNamingItsHolder) {
    ScriptedSlave slave(ScriptedSlave::Pty);
    const int other = open(slave.port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    auto bus = transport(slave.port());
    const ModbusReply r = bus->read_registers(2, 4);
    EXPECT_EQ(r.kind, ModbusReply::Failed);
    EXPECT_EQ(r.error_kind, ErrorKind::Port);
    EXPECT_NE(
        r.error.find("port " + slave.port() + " is in use by pid " + std::to_string(getpid())),
        std::string::npos)
        << r.error;
    EXPECT_EQ(slave.requests(), 0);
    close(other);
    std::string why;
    ASSERT_TRUE(bus->open(why)) << why;
    expect_value(*bus, 2);
}

// A port that cannot be opened is tried again after a wait, not on every
// request: one failure is told, the requests in between are skipped.
TEST(SerialLine, AMissingPortIsRetriedAfterAWait) {
    auto bus = transport("/dev/kovrin-no-such-port");
    int failed = 0, skipped = 0;
    for (int i = 0; i < 50; ++i) {
        const ModbusReply r = bus->read_registers(2, 4);
        if (r.kind == ModbusReply::Failed) {
            ++failed;
            EXPECT_NE(r.error.find("/dev/kovrin-no-such-port"), std::string::npos) << r.error;
            EXPECT_NE(r.error.find("next attempt in 1 s"), std::string::npos) << r.error;
        }
        skipped += r.kind == ModbusReply::Skipped;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(skipped, 49);
}

// A stop is seen inside a wait: a silent slave with a minute's time-out
// does not hold the runner.
TEST(SerialLine, AStopEndsTheWaitForAReply) {
    ScriptedSlave slave(ScriptedSlave::Pty);
    LineSettings s;
    s.port = slave.port();
    s.response_timeout_ms = 60000;
    std::string why;
    auto bus = make_line_transport(s, why);
    slave.spoil_next([](const Bytes&) { return std::vector<Chunk>{}; });
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        request_stop();
    });
    const ModbusReply r = bus->read_registers(2, 4);
    stopper.join();
    EXPECT_EQ(r.kind, ModbusReply::Skipped) << r.error;
    EXPECT_EQ(bus->read_registers(2, 4).kind, ModbusReply::Skipped);
    clear_stop();
}

// Every wait of the line ends on a stop, however long its deadline: the
// silence before a request, the reply, the drain after a time-out.
TEST(SerialLine, AStopEndsEveryWait) {
    struct Case {
        const char* name;
        int pause_ms;
        ScriptedSlave::Spoil spoil;
        ModbusReply::Kind kind;
    };
    const Case cases[] = {
        {"the silence before the request", 60000, nullptr, ModbusReply::Skipped},
        {"the reply", 0, [](const Bytes&) { return std::vector<Chunk>{}; }, ModbusReply::Skipped},
        // Cut short: a byte time-out, then the late window of a minute's time-out.
        {"the drain after a time-out", 0,
         [](const Bytes& r) {
             return std::vector<Chunk>{{0, Bytes(r.begin(), r.begin() + 3)}};
         },
         ModbusReply::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSlave slave(ScriptedSlave::Pty);
        LineSettings s;
        s.port = slave.port();
        s.response_timeout_ms = 60000;
        s.pause_ms = c.pause_ms;
        std::string why;
        auto bus = make_line_transport(s, why);
        ASSERT_TRUE(bus) << why;
        if (c.spoil) slave.spoil_next(c.spoil);
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            request_stop();
        });
        const ModbusReply r = bus->read_registers(2, 4);
        stopper.join();
        clear_stop();
        EXPECT_EQ(r.kind, c.kind) << r.error;
    }
}

TEST(SerialLine, TheTraceSeesEveryFrameBothWays) {
    ScriptedSlave slave(ScriptedSlave::Pty);
    auto bus = transport(slave.port());
    std::vector<std::pair<bool, std::string>> seen;
    set_frame_trace([&](const TracedFrame& f) {
        EXPECT_EQ(f.endpoint, slave.port());
        seen.emplace_back(f.sent, adu::hex(f.bytes, f.size));
    });
    expect_value(*bus, 2);
    set_frame_trace(nullptr);
    const std::vector<std::pair<bool, std::string>> want = {{true, "01030002000125ca"},
                                                            {false, "010302013bf807"}};
    EXPECT_EQ(seen, want);
}
// The silence after a reply, listened through for stray bytes, is the
// silence before the next request: the line does not wait it out twice.
TEST(SerialLine, TheNextRequestFollowsTheReplyAfterOneSilence) {
    ScriptedSlave slave(ScriptedSlave::Pty);
    LineSettings s;
    s.port = slave.port();
    s.serial.baud = 110;  // 318 ms of silence, far above a loaded host's delays
    s.response_timeout_ms = 2000;
    std::string why;
    auto bus = make_line_transport(s, why);
    ASSERT_TRUE(bus) << why;
    const auto gap = std::chrono::microseconds(10 * 3500000 / 110);
    std::vector<std::pair<bool, std::chrono::steady_clock::time_point>> seen;
    set_frame_trace([&](const TracedFrame& f) { seen.emplace_back(f.sent, f.at); });
    expect_value(*bus, 2);
    expect_value(*bus, 3);
    set_frame_trace(nullptr);
    ASSERT_EQ(seen.size(), 4u);
    ASSERT_FALSE(seen[1].first);
    ASSERT_TRUE(seen[2].first);
    const auto between =
        std::chrono::duration_cast<std::chrono::microseconds>(seen[2].second - seen[1].second);
    EXPECT_GE(between.count(), gap.count());
    EXPECT_LT(between.count(), 2 * gap.count());
}

TEST(Stop, ItsDescriptorIsReadableWhileAStopIsRequested) {
    const auto readable = [] {
        pollfd p{stop_fd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    request_stop();
    request_stop();
    EXPECT_TRUE(readable());
    EXPECT_TRUE(stop_requested());
    clear_stop();
    EXPECT_FALSE(readable());
    EXPECT_FALSE(stop_requested());
}

// RS-485 mode where the port has none is an error naming the port, and
// nothing goes out.
TEST(SerialLine, RS485OnAPortWithoutItIsRefused) {
    ScriptedSlave slave(ScriptedSlave::Pty);
    LineSettings s;
    s.port = slave.port();
    s.serial.rs485 = true;
    std::string why;
    auto bus = make_line_transport(s, why);
    const ModbusReply r = bus->read_registers(2, 4);
    EXPECT_EQ(r.error_kind, ErrorKind::Port);
    EXPECT_NE(r.error.find(slave.port() + " has no RS-485 mode"), std::string::npos) << r.error;
    EXPECT_EQ(slave.requests(), 0);
}
}  // namespace
