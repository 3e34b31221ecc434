// Several meters on one simulated line, as a master on an RS-485 bus sees
// them: each answers from its own registers, only the one addressed
// answers, a fault stays with its slave, and a late reply comes while the
// line answers the next request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/line_transport.h"
#include "sim/bus.h"
#include "sim/commands.h"
#include "sim/frame.h"
#include "sim_master.h"
#include "sim_runs.h"

using namespace kovrin::framework;
using namespace kovrin;

namespace {
using sim::Frame;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Slaves 1, 3 and 5-7, each group with a voltage of its own; 7 fails every
// request with an exception.
struct BusProfiles {
    BusProfiles()
        : one(write_profile({{4096, 23001}})),
          three(write_profile({{4096, 23003}})),
          five(write_profile({{4096, 23005}, {4099, 40}})) {}
    ~BusProfiles() {
        for (const std::string* p : {&one, &three, &five}) unlink(p->c_str());
    }
    std::vector<std::string> args() const {
        return {"--slaves",   "1,3,5-7",   "--profile",   "1:" + one, "--profile",
                "3:" + three, "--profile", "5-7:" + five, "--fault",  "7:exception:1"};
    }
    std::string one, three, five;
};

struct Exchange {
    const char* name;
    Frame request;
    Frame reply;  // RTU; empty: no reply
};
}  // namespace

TEST(SimBus, OnlyTheAddressedSlaveAnswersFromItsOwnRegisters) {
    using namespace sim;
    const BusProfiles profiles;
    const std::vector<Exchange> exchanges = {
        {"slave 1", encode_read_request(1, 4096, 1), encode_read_reply(1, {23001})},
        {"slave 3", encode_read_request(3, 4096, 1), encode_read_reply(3, {23003})},
        {"slave 6, of a range", encode_read_request(6, 4096, 1), encode_read_reply(6, {23005})},
        {"no slave 2 on the line", encode_read_request(2, 4096, 1), {}},
        {"slave 3 after the silence", encode_read_request(3, 4096, 1),
         encode_read_reply(3, {23003})},
        // To the neutral current: a register no other is derived from.
        {"a broadcast write", encode_write_one_request(0, 4108, 777), {}},
        {"slave 3 starts a cycle", encode_read_request(3, 2, 1), encode_read_reply(3, {0})},
        {"slave 3 took the broadcast", encode_read_request(3, 4108, 1),
         encode_read_reply(3, {777})},
        {"slave 1 without a new cycle", encode_read_request(1, 4108, 1), encode_read_reply(1, {0})},
        {"a write to slave 5", encode_write_one_request(5, 4099, 55),
         encode_write_reply(5, kWriteOne, 4099, 55)},
        {"slave 5 starts a cycle", encode_read_request(5, 2, 1), encode_read_reply(5, {0})},
        {"slave 6 starts a cycle", encode_read_request(6, 2, 1), encode_read_reply(6, {0})},
        {"slave 5 keeps the write", encode_read_request(5, 4099, 1), encode_read_reply(5, {55})},
        {"slave 6 of the same profile does not", encode_read_request(6, 4099, 1),
         encode_read_reply(6, {40})},
        {"the faulty slave 7", encode_read_request(7, 4096, 1),
         encode_exception(7, kReadHolding, kDeviceFailure)},
        {"slave 6 beside it clean", encode_read_request(6, 4096, 1), encode_read_reply(6, {23005})},
        {"a broadcast read", encode_read_request(0, 4096, 1), {}},
    };
    for (const SimLinkKind& link : kSimLinks) {
        SCOPED_TRACE(link.name);
        SimProcess sim(sim_path(), with(profiles.args(), link.args));
        SimMaster master(sim);
        for (const Exchange& e : exchanges) {
            const Frame got = master.ask(e.request, e.reply.empty() ? 200 : 2000);
            EXPECT_EQ(to_hex(got), to_hex(e.reply.empty() ? e.reply : master.framed(e.reply)))
                << e.name;
        }
        EXPECT_EQ(sim.stop(), "served: 14 requests, faults: 1");
    }
}

// A late reply is held back while the next request, to another slave, is
// answered at once; it comes after that reply, as it was built.
TEST(SimBus, ALateReplyComesAfterTheNextExchange) {
    using namespace sim;
    for (const SimLinkKind& link : kSimLinks) {
        SCOPED_TRACE(link.name);
        SimProcess sim(
            sim_path(),
            with({"--slaves", "1-2", "--fault", "2:late:1", "--late-ms", "1500"}, link.args));
        SimMaster master(sim);
        EXPECT_TRUE(master.ask(encode_read_request(2, 2, 2), 150).empty()) << "held back";
        const Frame next = master.ask(encode_read_request(1, 2, 2));
        EXPECT_EQ(to_hex(next), to_hex(master.framed(encode_read_reply(1, {0, 10000}))))
            << "the next request answered meanwhile";
        const Frame held = master.listen(10000);
        EXPECT_EQ(to_hex(held), to_hex(master.framed(encode_read_reply(2, {0, 10000}), 1)))
            << "then the late reply, to the request before";
        EXPECT_EQ(sim.stop(), "served: 2 requests, faults: 1");
    }
}

// Commands reach every slave, or the slaves of a LIST: in front.
TEST(SimBus, CommandsReachTheSlavesTheyName) {
    using namespace sim;
    struct Case {
        const char* command;
        const char* answer;
        std::vector<uint16_t> volts;  // register 4096 of slaves 1, 2 and 3 after it
    };
    const Case cases[] = {
        {"set 4096 100", "ok", {100, 100, 100}},
        {"2: set 4096 200", "ok", {100, 200, 100}},
        {"1,3: set 4096 300", "ok", {300, 200, 300}},
        {"2-3:set 4096 400", "ok", {300, 400, 400}},
        {"4: set 4096 1", "error: no slave 4 on the line", {300, 400, 400}},
        {"0: set 4096 1",
         "error: a list of slaves in 1..247 goes before the colon",
         {300, 400, 400}},
        {"3: set 4096", "error: set takes REG VALUE (0..65535 each)", {300, 400, 400}},
    };
    Bus bus;
    for (uint8_t a : {1, 2, 3}) bus.add(a, make_live_profile(a), a);
    for (const Case& c : cases) {
        EXPECT_EQ(run_command(c.command, bus), c.answer) << c.command;
        for (uint8_t a : {1, 2, 3}) {
            bus.answer(encode_read_request(a, 2, 1));  // a cycle: the value is taken
            const std::optional<Reply> r = bus.answer(encode_read_request(a, 4096, 1));
            ASSERT_TRUE(r) << c.command;
            EXPECT_EQ(to_hex(r->frame), to_hex(encode_read_reply(a, {c.volts[a - 1u]})))
                << c.command << ", slave " << int{a};
        }
    }
    EXPECT_EQ(run_command("3: fault silent 1", bus), "ok");
    EXPECT_FALSE(bus.answer(encode_read_request(3, 4096, 1))) << "slave 3 silent";
    EXPECT_TRUE(bus.answer(encode_read_request(2, 4096, 1))) << "slave 2 clean";
}

// How late a late reply is: drawn from its range, one time per reply, and
// the same for the same seed.
TEST(SimBus, ALateReplyIsHeldForATimeInItsRange) {
    using namespace sim;
    struct Case {
        const char* name;
        int min_ms, max_ms;
    };
    const Case cases[] = {{"a range", 50, 90}, {"one time", 300, 300}, {"from 0", 0, 5}};
    for (const Case& c : cases) {
        std::vector<int> drawn[2];
        for (std::vector<int>& times : drawn) {
            Bus bus;
            Slave& slave = bus.add(4, make_live_profile(9), 9);
            slave.fault_plan().set_rate(Fault::Late, 1);
            slave.fault_plan().set_late(c.min_ms, c.max_ms);
            for (int i = 0; i < 1000; ++i) {
                const std::optional<Reply> r = bus.answer(encode_read_request(4, 4096, 1));
                ASSERT_TRUE(r) << c.name;
                EXPECT_EQ(r->fault, Fault::Late) << c.name;
                EXPECT_EQ(r->frame.size(), 7u) << c.name << ": the reply whole, only late";
                times.push_back(r->late_ms);
            }
        }
        const auto [lo, hi] = std::minmax_element(drawn[0].begin(), drawn[0].end());
        EXPECT_EQ(*lo, c.min_ms) << c.name;
        EXPECT_EQ(*hi, c.max_ms) << c.name;
        EXPECT_EQ(drawn[0], drawn[1]) << c.name << ": the same seed, the same times";
    }
}

// The gateway's own master, one per meter as the runner has them, reads each
// meter of the bus on every link; a meter not on the line times out and
// costs the next exchange nothing.
TEST(SimBus, TheLineMasterReadsEachMeterOfTheBus) {
    const std::string two = write_profile({{4125, 5002}}), seven = write_profile({{4125, 5007}});
    struct Read {
        int slave;
        bool answered;
        uint16_t frequency;
    };
    const Read reads[] = {{2, true, 5002}, {9, false, 0}, {7, true, 5007}, {2, true, 5002}};
    for (const SimLinkKind& link : kSimLinks) {
        SCOPED_TRACE(link.name);
        SimProcess sim(sim_path(),
                       with({"--slaves", "2,7", "--profile", "2:" + two, "--profile", "7:" + seven},
                            link.args));
        for (const Read& r : reads) {
            LineSettings settings;
            settings.port = link.args.empty() ? sim.where() : sim.kind() + "://" + sim.where();
            settings.slave = r.slave;
            settings.response_timeout_ms = r.answered ? 2000 : 150;
            std::string why;
            std::unique_ptr<ModbusTransport> master = make_line_transport(settings, why);
            ASSERT_TRUE(master) << why;
            const ModbusReply got = master->read_registers(4125, 1);
            EXPECT_EQ(got.kind, r.answered ? ModbusReply::Ok : ModbusReply::Failed)
                << "slave " << r.slave << ": " << got.error;
            if (r.answered) {
                EXPECT_EQ(got.words, (std::vector<uint16_t>{r.frequency})) << "slave " << r.slave;
            }
        }
        EXPECT_EQ(sim.stop(), "served: 3 requests, faults: 0");
    }
    unlink(two.c_str());
    unlink(seven.c_str());
}
