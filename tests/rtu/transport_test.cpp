// The libmodbus RTU master against a kovrin-sim process over a
// pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "framework/line_transport.h"
#include "sim/register_map.h"
#include "sim_runs.h"

using namespace kovrin::framework;
using namespace kovrin;

namespace {
struct Block {
    int first, count;
};
constexpr Block kCycle[] = {{2, 4}, {4096, 13}, {4109, 16}, {4125, 1}, {4131, 1}, {8192, 16}};

// Every mapped register holds a value of its own.
std::map<int, uint16_t> distinct_values() {
    std::map<int, uint16_t> m;
    for (uint16_t a : sim::mapped_addresses()) m[a] = static_cast<uint16_t>(a * 7 + 301);
    return m;
}

std::vector<uint16_t> expected(const std::map<int, uint16_t>& regs, Block b) {
    std::vector<uint16_t> w;
    for (int i = 0; i < b.count; ++i) {
        auto it = regs.find(b.first + i);
        w.push_back(it == regs.end() ? 0 : it->second);
    }
    return w;
}

// A meter on its own line: the simulator with the distinct profile and a
// master with short time-outs. A late reply comes 300 ms after the request:
// after the master's 250 ms time-out, within the 250 ms of silence it then
// waits for.
class RtuLineTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::pair<int, int>> list(values.begin(), values.end());
        profile = write_profile(list);
        extra.insert(extra.begin(), {"--profile", profile, "--delay-ms", "300"});
        sim = std::make_unique<SimProcess>(sim_path(), extra);
        bus = make(settings(sim->where()));
    }
    static LineSettings settings(const std::string& port) {
        LineSettings s;
        s.port = port;
        s.serial.baud = 115200;
        s.response_timeout_ms = 250;
        return s;
    }
    static std::unique_ptr<ModbusTransport> make(const LineSettings& s) {
        std::string why;
        auto t = make_line_transport(s, why);
        EXPECT_TRUE(t) << why;
        return t;
    }
    void TearDown() override {
        bus.reset();
        sim.reset();
        if (!profile.empty()) std::remove(profile.c_str());
    }
    void expect_block(Block b) {
        const ModbusReply r = bus->read_registers(b.first, b.count);
        ASSERT_EQ(r.kind, ModbusReply::Ok) << b.first << ": " << r.error;
        EXPECT_EQ(r.words, expected(values, b)) << "block " << b.first;
    }

    std::map<int, uint16_t> values = distinct_values();
    std::string profile;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<ModbusTransport> bus;
};

TEST_F(RtuLineTest, ReadsOfTheCycleEqualTheProfile) {
    start();
    for (int round = 0; round < 2; ++round)
        for (Block b : kCycle) expect_block(b);
    expect_block({4126, 5});  // registers the profile does not name read 0
    EXPECT_EQ(sim->stop(), "served: 13 requests, faults: 0");
}

TEST_F(RtuLineTest, WriteEchoesAreLaidOutForTheDevice) {
    start();
    ModbusReply one = bus->write_register(16, 0x1234);
    ASSERT_EQ(one.kind, ModbusReply::Ok) << one.error;
    EXPECT_EQ(one.words, (std::vector<uint16_t>{0x1234}));
    ModbusReply many = bus->write_registers(20, {1, 2, 3, 4});
    ASSERT_EQ(many.kind, ModbusReply::Ok) << many.error;
    EXPECT_EQ(many.words, (std::vector<uint16_t>{16, 4}));

    // Written values are the meter's from the next cycle on.
    expect_block({2, 4});
    const ModbusReply back = bus->read_registers(16, 8);
    ASSERT_EQ(back.kind, ModbusReply::Ok) << back.error;
    EXPECT_EQ(back.words, (std::vector<uint16_t>{0x1234, 0, 0, 0, 1, 2, 3, 4}));
}

TEST_F(RtuLineTest, RefusedWritesDeliverWhatTheMeterEchoed) {
    start({"--refuse-writes"});
    EXPECT_EQ(bus->write_register(16, 7).words, (std::vector<uint16_t>{8}));
    EXPECT_EQ(bus->write_registers(20, {1, 2, 3}).words, (std::vector<uint16_t>{16, 4}));
    ASSERT_EQ(sim->command("refuse off"), "ok");
    EXPECT_EQ(bus->write_register(16, 7).words, (std::vector<uint16_t>{7}));
}

// Each fault fails the exchange with its reason, and the next one is fine.
TEST_F(RtuLineTest, EveryFaultFailsTheExchangeAndTheNextRecovers) {
    struct Case {
        const char* kind;
        const char* reason;
    };
    const Case cases[] = {
        {"silent", "time-out"},
        {"crc", "bad CRC"},
        {"exception", "exception reply 4 (slave device failure)"},
        {"short", "time-out"},
        {"wrongslave", "another slave"},
        {"delay", "time-out"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(sim->command(std::string("fault ") + c.kind + " 1"), "ok");
        const ModbusReply bad = bus->read_registers(4096, 13);
        EXPECT_EQ(bad.kind, ModbusReply::Failed);
        EXPECT_NE(bad.error.find(c.reason), std::string::npos) << bad.error;
        const ModbusReply bad_write = bus->write_register(16, 1);
        EXPECT_EQ(bad_write.kind, ModbusReply::Failed) << "write";
        ASSERT_EQ(sim->command(std::string("fault ") + c.kind + " 0"), "ok");
        for (Block b : kCycle) expect_block(b);
    }
}

// The replies to 4125 and 4131 have the same length; a late frequency must
// never be delivered as the phase angle.
TEST_F(RtuLineTest, ALateReplyIsNeverTheAnswerToTheNextRequest) {
    start();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(sim->command("fault delay 1"), "ok");
        EXPECT_EQ(bus->read_registers(4125, 1).kind, ModbusReply::Failed) << "round " << round;
        ASSERT_EQ(sim->command("fault delay 0"), "ok");
        expect_block({4131, 1});
    }
    // The sixteen-register pair likewise.
    ASSERT_EQ(sim->command("fault delay 1"), "ok");
    EXPECT_EQ(bus->read_registers(4109, 16).kind, ModbusReply::Failed);
    ASSERT_EQ(sim->command("fault delay 0"), "ok");
    expect_block({8192, 16});
}

TEST_F(RtuLineTest, ASilentMeterTimesOutUntilItAnswersAgain) {
    start();
    ASSERT_EQ(sim->command("silent on"), "ok");
    EXPECT_EQ(bus->read_registers(2, 4).kind, ModbusReply::Failed);
    EXPECT_EQ(bus->read_registers(2, 4).kind, ModbusReply::Failed);
    ASSERT_EQ(sim->command("silent off"), "ok");
    expect_block({2, 4});
}

TEST_F(RtuLineTest, ReadsForAnotherSlaveAreLeftToIt) {
    start();
    LineSettings other = settings(sim->where());
    other.slave = 2;
    std::unique_ptr<ModbusTransport> second = make(other);
    EXPECT_EQ(second->read_registers(2, 4).kind, ModbusReply::Failed);
    expect_block({2, 4});  // the same line, the meter at address 1
}

// A port that goes away (an adapter pulled) is opened again on a later
// exchange, here through a link that then names a new line.
TEST_F(RtuLineTest, ALostPortIsReopenedOnALaterExchange) {
    char dir[] = "/tmp/kovrin-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/meter";
    start();
    ASSERT_EQ(symlink(sim->where().c_str(), link.c_str()), 0);
    // The link's transport comes while the device's own is still there: the
    // two names share one line, which must reopen through the name that
    // still leads to the meter.
    bus = make(settings(link));
    expect_block({2, 4});

    sim.reset();
    const ModbusReply lost = bus->read_registers(2, 4);
    EXPECT_EQ(lost.kind, ModbusReply::Failed);
    EXPECT_NE(lost.error.find("lost"), std::string::npos) << lost.error;

    // The terminal freed is taken, so that the meter comes back as another
    // device, behind the same link.
    const int taken = posix_openpt(O_RDWR | O_NOCTTY);
    sim = std::make_unique<SimProcess>(sim_path(), std::vector<std::string>{"--profile", profile});
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(sim->where().c_str(), link.c_str()), 0);
    const ModbusReply back = bus->read_registers(2, 4);
    ASSERT_EQ(back.kind, ModbusReply::Ok) << back.error;
    EXPECT_EQ(back.words, expected(values, {2, 4}));
    bus.reset();
    if (taken >= 0) close(taken);
    unlink(link.c_str());
    rmdir(dir);
}

TEST_F(RtuLineTest, AnAbsentPortFailsWithItsName) {
    bus = make(settings("/dev/kovrin-no-such-port"));
    const ModbusReply r = bus->read_registers(2, 4);
    EXPECT_EQ(r.kind, ModbusReply::Failed);
    EXPECT_NE(r.error.find("/dev/kovrin-no-such-port"), std::string::npos) << r.error;
}
}  // namespace
