// One acquisition cycle end to end: requests, record bytes, round completion.
#include <gtest/gtest.h>

#include "support/plugin_fixture.h"
#include "support/zone_guard.h"

namespace {
// Puts the low byte first, so 0x86A0 becomes A0 86, which is how the record stores each 16-bit
// register.
std::vector<unsigned char> le16(std::initializer_list<uint16_t> words) {
    std::vector<unsigned char> out;
    for (uint16_t w : words) {
        out.push_back(static_cast<unsigned char>(w & 0xFF));
        out.push_back(static_cast<unsigned char>(w >> 8));
    }
    return out;
}

// Keeps the names and drops arguments and bytes, so a whole sequence of host calls can be compared
// in one assertion.
std::vector<std::string> ops(const Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& c : rec.calls) out.push_back(c.op);
    return out;
}

// A meter on a scripted bus, stepped one exchange at a time.
struct SteppedCycle : ::testing::Test {
    MeterRig rig;
    // Holds one process_payload result per exchange: 1 while another read follows, 0 for the reply
    // that completes the round.
    std::vector<int> results;

    void SetUp() override { fill_meter(*rig.bus); }
    // RefreshStatus starts the first read. Each service() call carries out one exchange, and
    // handling its reply sets up the next read, so the loop ends once no request is left pending.
    void run() {
        rig.dev->RefreshStatus();
        while (rig.dev->link().service(*rig.dev))
            results.push_back(rig.dev->link().last_payload_result);
    }
};
}  // namespace

TEST_F(SteppedCycle, SixReadsInOrderThenCompletion) {
    run();
    // Each pair is a start register and a count. The second block ends where the third begins
    // (4096 + 13 = 4109), while 4125 and 4131 are read singly because they do not adjoin.
    const std::vector<std::pair<int, int>> expected = {{2, 4},    {4096, 13}, {4109, 16},
                                                       {4125, 1}, {4131, 1},  {8192, 16}};
    std::vector<std::pair<int, int>> seen;
    for (const auto& r : rig.bus->requests) {
        EXPECT_EQ(r.kind, ModbusRequest::Read);
        seen.emplace_back(r.first, r.count);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 0}));
    // The reads occupy steps 11 to 16, and the step stays at 16 after completion instead of
    // returning to an idle value.
    EXPECT_EQ(rig.dev->step, 16);
    EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
}

// Builds the expected record by hand, field by field, so a change of field order, width, padding
// or byte order shows up as a byte difference.
TEST_F(SteppedCycle, RecordHoldsTheRegistersUnconverted) {
    run();
    std::vector<unsigned char> want = {7, 0, 0, 0};  // device id, little-endian
    auto append = [&](const std::vector<unsigned char>& b) {
        want.insert(want.end(), b.begin(), b.end());
    };
    // The two words keep their bus order, but each is stored low byte first, giving 01 00 A0 86.
    // The bytes are therefore not a plain little-endian 32-bit integer.
    append(le16({0x0001, 0x86A0}));    // pt 100000: high word first
    append({0x03, 0x00, 0x40, 0x0D});  // ct 200000 = 0x00030D40
    append(le16({22050, 22001, 21990, 22014, 38200, 38150, 38100, 38150}));
    append(le16({1230, 1231, 1232, 1233, 1234}));
    // Alternating signs show that negative values pass through as two's complement: i = 1 gives
    // -101, which is 0xFF9B and is stored as 9B FF.
    for (int i = 0; i < 16; ++i)
        append(le16({static_cast<uint16_t>(i % 2 ? -(100 + i) : 900 + i)}));
    append(le16({5002, 1205}));
    // The energies are split like the ratios: 70000 is 0x00011170, sent as words 0x0001 and
    // 0x1170.
    for (int i = 0; i < 8; ++i) {
        const uint32_t v = 70000 + 111 * i;
        append(le16({static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)}));
    }
    // The expected stamp comes from last_update and not from a new clock reading, so a second
    // passing during the test cannot break the comparison.
    const ttime t = get_ttime(rig.dev->last_update);
    const auto* tb = reinterpret_cast<const unsigned char*>(&t);
    want.insert(want.end(), tb, tb + 7);
    // The parts add up to 4 + 8 + 26 + 32 + 4 + 32 + 7 = 113 bytes, which also rules out padding
    // between fields.
    ASSERT_EQ(want.size(), 113u);

    const auto sent = rig.rec.named("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, want);
    EXPECT_EQ(rig.rec.named("SaveDeviceHistory").at(0).bytes, want);
    EXPECT_EQ(rig.record_bytes(), want);
}

TEST(Cycle, StampedWithTheLocalTime) {
    // The zone must be set before the cycle runs, since the stamp is taken in local time. With
    // this zone local time is UTC plus eight hours.
    ZoneGuard zone(kChinaTime);
    MeterRig rig;
    fill_meter(*rig.bus);
    using namespace boost::posix_time;
    // Both bounds are whole seconds, as is the stamp, so a cycle that starts and ends within one
    // second needs the inclusive comparisons below.
    const ptime before = second_clock::universal_time() + hours(8);
    rig.cycle();
    const ptime after = second_clock::universal_time() + hours(8);

    const ptime updated = rig.dev->last_update;
    EXPECT_LE(before, updated);
    EXPECT_LE(updated, after);
    const ttime t = rig.dev->record.update_time;
    // Rebuilds a time from the separate record fields to show that they and last_update describe
    // the same moment.
    const ptime stamped(boost::gregorian::date(t.year, t.month, t.day),
                        hours(t.hour) + minutes(t.minute) + seconds(t.second));
    EXPECT_EQ(stamped, updated);
}

TEST(Cycle, StrayRepliesFollowTheStep) {
    MeterRig rig;
    fill_meter(*rig.bus);
    rig.cycle();
    rig.rec.clear();

    // A second reply to the last read copies the energies again and completes again.
    rig.dev->tab_reg[0] = 0x1234;
    // The finished cycle left the step at 16, so this call is handled as the last read again and
    // returns 0 for completion.
    EXPECT_EQ(rig.dev->process_payload(rig.dev->tab_reg, 16), 0);
    EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
    EXPECT_EQ(rig.dev->record.ep_a[0], 0x1234);

    // Steps the cycle does not name drop the reply.
    for (int step : {0, 10, 17, 310, 320, 999}) {
        rig.rec.clear();
        rig.dev->step = step;
        // The snapshot is taken after the step is changed, so the comparison covers just the
        // effect of the dropped reply.
        const auto before = rig.record_bytes();
        EXPECT_EQ(rig.dev->process_payload(rig.dev->tab_reg, 16), 1) << step;
        EXPECT_EQ(rig.record_bytes(), before) << step;
        EXPECT_TRUE(rig.rec.calls.empty()) << step;
        EXPECT_FALSE(rig.dev->IsProcessing()) << step;
        // A dropped reply leaves the step alone. It neither advances the cycle nor resets it.
        EXPECT_EQ(rig.dev->step, step);
    }
}

TEST(Cycle, RefreshMidCycleRestartsAtTheFirstRead) {
    MeterRig rig;
    fill_meter(*rig.bus);
    rig.dev->RefreshStatus();
    rig.dev->link().service(*rig.dev);
    // Two exchanges finish steps 11 and 12, and the read for step 13 is prepared but has not
    // reached the bus.
    rig.dev->link().service(*rig.dev);  // now waiting in step 13
    ASSERT_EQ(rig.dev->step, 13);
    rig.dev->RefreshStatus();
    EXPECT_EQ(rig.dev->step, 11);
    rig.drain();
    EXPECT_EQ(rig.bus->requests.at(2).first, 2);
    // Two reads before the restart and six after it make eight. The read prepared for step 13 was
    // replaced, so it is not among them.
    EXPECT_EQ(rig.bus->requests.size(), 8u);
    EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
}

// The number of registers copied depends on the step, not on the reply length. Here the first
// reply overwrites tab_reg[0..3] with 1 to 4 and the second overwrites tab_reg[0] with 9, yet all
// 13 registers are copied to the record, the last being the preset 500 + 12 = 512.
TEST(Cycle, ShortReplyStillCopiesTheWholeBlock) {
    MeterRig rig;
    for (int i = 0; i < 13; ++i) rig.dev->tab_reg[i] = static_cast<uint16_t>(500 + i);
    rig.bus->script = {ModbusReply::ok({1, 2, 3, 4}), ModbusReply::ok({9})};
    rig.dev->RefreshStatus();
    rig.dev->link().service(*rig.dev);
    rig.dev->link().service(*rig.dev);
    EXPECT_EQ(rig.dev->record.ua, 9);
    EXPECT_EQ(rig.dev->record.ub, 2);  // left over from the reply before
    EXPECT_EQ(rig.dev->record.i_n, 512);
}

TEST(Cycle, FailedOrMissingReplyPublishesNothing) {
    for (auto reply : {ModbusReply::failed("time-out"), ModbusReply::silent()}) {
        MeterRig rig;
        fill_meter(*rig.bus);
        // The first read succeeds, so the failure lands on the second one, at step 12, with the
        // ratios already received.
        rig.bus->script = {ModbusReply::ok({0, 1, 0, 2}), reply};
        testing::internal::CaptureStdout();
        rig.cycle();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rig.dev->step, 12);
        // No host call follows the start of the cycle: nothing is sent, checked or saved for a
        // round that did not finish.
        EXPECT_EQ(ops(rig.rec), std::vector<std::string>{"RefreshStatus"});
        EXPECT_FALSE(rig.dev->data_ready);
        EXPECT_EQ(out, reply.kind == ModbusReply::Failed ? "SPModbus get error\n" : "");
        rig.cycle();  // the next cycle recovers
        EXPECT_EQ(rig.rec.named("SendSP").size(), 1u);
    }
}

TEST(RoundDone, HostCallsInOrderWithTheirArguments) {
    MeterRig rig;
    fill_meter(*rig.bus);
    // A repeated id is checked once per occurrence, and an id without an entry in ao_values is
    // skipped, so this list leads to two pairs of checks.
    rig.dev->ao_ids = {"a", "missing", "a"};
    rig.dev->ao_values = {{"a", 1.5f}};
    rig.dev->rule_values = {rule_value{"r1", 1.0f, 1}, rule_value{"r2", 2.0f, 1}};
    testing::internal::CaptureStdout();
    rig.cycle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 2\n");

    EXPECT_EQ(ops(rig.rec),
              (std::vector<std::string>{"RefreshStatus", "SendSP", "Reset", "CheckAOReport",
                                        "CheckThreshold", "CheckAOReport", "CheckThreshold",
                                        "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    const auto& c = rig.rec.calls;
    // The second argument is the record length in bytes, the same 113 that SaveDeviceHistory gets.
    EXPECT_EQ(c[1].args, (std::vector<std::string>{"5156", "113", "false"}));
    EXPECT_EQ(c[3].args, (std::vector<std::string>{"a", "1.5"}));
    EXPECT_EQ(c[4].args, (std::vector<std::string>{"a", "", "1.5", "1"}));
    EXPECT_EQ(c[7].args, (std::vector<std::string>{"2"}));
    EXPECT_EQ(c[8].args, (std::vector<std::string>{"113"}));
    EXPECT_EQ(c[1].bytes, rig.record_bytes());
    EXPECT_EQ(c[1].bytes, c[8].bytes);
    // Completion empties the rule values after the batch check but keeps ao_values, so the same
    // values are checked again next round unless they are replaced.
    EXPECT_TRUE(rig.dev->rule_values.empty());
    EXPECT_EQ(rig.dev->ao_values.size(), 1u);
    EXPECT_EQ(rig.dev->status_word, 1);
    EXPECT_TRUE(rig.dev->data_ready);
    EXPECT_EQ(rig.dev->record.update_time.year, rig.dev->last_update.date().year());

    // Each completion reports only what was gathered since the last one.
    testing::internal::CaptureStdout();
    rig.cycle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
    // The recorder still holds the first round's calls, so back() picks the batch check of the
    // second round.
    EXPECT_EQ(rig.rec.named("DoBatchCheckThreshold").back().args.at(0), "0");
}

// Completion resets check_flag and then combines the value checks and the batch check with a
// logical or. The preset case shows the reset, and the third case shows that a later true is not
// lost.
TEST(RoundDone, CheckFlagAccumulatesTheHostChecks) {
    struct Case {
        const char* name;
        // The flag's value before the round, which must not influence the result.
        bool preset;
        std::map<std::string, bool> ao;
        bool batch;
        bool expected;
    };
    const Case cases[] = {
        {"nothing true clears a set flag", true, {{"a", false}, {"b", false}}, false, false},
        {"one value check true", false, {{"a", true}, {"b", false}}, false, true},
        {"true value check then false ones", false, {{"a", false}, {"b", true}}, false, true},
        {"batch check true", false, {{"a", false}, {"b", false}}, true, true},
    };
    for (const Case& k : cases) {
        MeterRig rig;
        rig.dev->ao_ids = {"a", "b"};
        rig.dev->ao_values = {{"a", 1.0f}, {"b", 2.0f}};
        rig.dev->check_flag = k.preset;
        rig.rec.ao_answers = k.ao;
        rig.rec.batch_answer = k.batch;
        testing::internal::CaptureStdout();
        rig.cycle();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rig.dev->check_flag, k.expected) << k.name;
        // Both values are checked even when the first answer is already true, so the checks are
        // not cut short.
        EXPECT_EQ(rig.rec.named("CheckAOReport").size(), 2u) << k.name;
    }
}
