// Replies that come late, while the slave goes on answering the requests
// after them: the line's watch sees every late frame, and a cycle's record
// held until the line proves quiet is never built from a late reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "framework/late_learning.h"
#include "framework/line_transport.h"
#include "framework/release_rule.h"
#include "scripted_slave.h"
#include "sim_runs.h"

using namespace kovrin::framework;

namespace {
using Clock = std::chrono::steady_clock;
using Watch = ModbusTransport::LineWatch;

constexpr int kTimeoutMs = 250;
constexpr int kTurnaroundMs = 25;
struct Read {
    int first, count;
};
// The meter's cycle: two blocks of 16 registers, two of one.
constexpr Read kCycle[] = {{2, 4}, {4096, 13}, {4109, 16}, {4125, 1}, {4131, 1}, {8192, 16}};
constexpr int kLateRead = 2;  // 4109x16

bool right_words(const Read& r, const std::vector<uint16_t>& words) {
    if (words.size() != static_cast<size_t>(r.count)) return false;
    for (int i = 0; i < r.count; ++i)
        if (words[i] != ScriptedSlave::value_of(r.first + i)) return false;
    return true;
}

// The runner's side: cycles of the six reads, each complete cycle held
// and judged; counts what was released and whether any of it was wrong.
class Runner {
public:
    explicit Runner(ModbusTransport& bus, int timeout_ms = kTimeoutMs)
        : bus_(bus), timeout_(timeout_ms) {}

    void cycle(bool late_here, ScriptedSlave& slave) { run_cycle(late_here ? &slave : nullptr); }
    // A cycle against a slave that is late on its own.
    void cycle() { run_cycle(nullptr); }

private:
    void run_cycle(ScriptedSlave* late_one) {
        const bool late_here = late_one != nullptr;
        const auto began = Clock::now();
        faulted_ = faulted_ || late_here;
        bool complete = true, right = true;
        for (int i = 0; i < 6; ++i) {
            look();
            if (late_here && i == kLateRead) late_one->late_next(late_ms_, into_same_length_);
            const ModbusReply r = bus_.read_registers(kCycle[i].first, kCycle[i].count);
            look();
            if (r.kind != ModbusReply::Ok) {
                complete = false;
                break;
            }
            right = right && right_words(kCycle[i], r.words);
        }
        if (!complete) return;
        completed_wrong += !right;
        const bool first_after_fault = faulted_ && !fault_followed_;
        fault_followed_ = faulted_;
        held_ = true;
        held_right_ = right;
        held_at_ = {began, bus_.watch()};
        last_at_once = look();
        released_at_once += last_at_once;
        if (first_after_fault) first_after_fault_at_once = last_at_once;
        // A read of a length none of the cycle's has, to prove it quiet.
        if (prove_) {
            bus_.read_registers(2, 3);
            look();
        }
    }

public:
    void prove_with_a_read(bool on) { prove_ = on; }
    // Waits for the verdict on the record still held.
    void settle() {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (held_ && Clock::now() < deadline) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(held_);
    }
    void late_by(int ms, bool into_same_length) {
        late_ms_ = ms;
        into_same_length_ = into_same_length;
    }

    int released = 0, discarded = 0, released_wrong = 0;
    int released_at_once = 0;  // as soon as the cycle ended
    bool last_at_once = false;
    // Whether the first cycle completed after the late one was.
    bool first_after_fault_at_once = false;
    int completed_wrong = 0;  // what a runner taking every complete cycle would publish

private:
    // True when it released the record held.
    bool look() {
        if (!held_) return false;
        // The runner's rule, judged whenever it looks (between exchanges).
        const Verdict v = held_at_.judge(bus_.watch(), timeout_, Clock::now());
        if (v == Verdict::Hold) return false;
        held_ = false;
        if (v == Verdict::Discard) {
            ++discarded;
            return false;
        }
        ++released;
        released_wrong += !held_right_;
        return true;
    }

    ModbusTransport& bus_;
    std::chrono::milliseconds timeout_;
    int late_ms_ = 0;
    bool into_same_length_ = false;
    bool prove_ = false;
    bool held_ = false, held_right_ = false;
    bool faulted_ = false, fault_followed_ = false;
    HeldRecord held_at_;
};

class LateReplies : public ::testing::TestWithParam<ScriptedSlave::Kind> {};

TEST_P(LateReplies, MoveTheWatchAndNeverMakeARecord) {
    struct Case {
        const char* name;
        double timeouts;  // the reply's delay, in response time-outs
        enum { OnTime, Late, Never } comes;
        // The late frame goes out just before the answer to a later read of
        // 16 registers (the cycle's last), which takes it for its own.
        bool into_same_length;
        // After it, the line stays quiet past the horizon of its doubt.
        bool then_quiet = false;
    };
    // Under the default rule a cycle is released as soon as it ends while
    // the line has no doubt about its slave (an unanswered request, a stray
    // frame) within the horizon; a late reply's cycle and those right after
    // it are held.
    const Case cases[] = {
        {"half a time-out", 0.5, Case::OnTime, false},
        {"one and a half", 1.5, Case::Late, false},
        {"two and a half", 2.5, Case::Late, false},
        {"four", 4.0, Case::Late, false},
        {"four, into the answer of a later read of as many registers", 4.0, Case::Late, true},
        {"four, then quiet past the horizon", 4.0, Case::Late, false, true},
        // A slave that never answers one read: its time-out brings no frame.
        {"never", 100.0, Case::Never, false},
    };
    for (const Case& c : cases)
        for (bool prove : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (prove ? ", each cycle proven by a read" : ""));
            ScriptedSlave slave(GetParam());
            slave.set_turnaround(kTurnaroundMs);
            LineSettings s;
            s.port = slave.port();
            s.serial.baud = 9600;
            s.response_timeout_ms = kTimeoutMs;
            std::string why;
            auto bus = make_line_transport(s, why);
            ASSERT_TRUE(bus) << why;
            Runner runner(*bus);
            runner.prove_with_a_read(prove);
            runner.late_by(static_cast<int>(c.timeouts * kTimeoutMs), c.into_same_length);
            runner.cycle(false, slave);
            EXPECT_TRUE(runner.last_at_once) << "no doubt yet: released as the cycle ended";
            runner.settle();
            const Watch before = bus->watch();
            runner.cycle(true, slave);
            // Cycles go on until the late frame is out and one more after it.
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (c.comes != Case::Never && slave.late_sent() == 0 && Clock::now() < deadline)
                runner.cycle(false, slave);
            ASSERT_EQ(slave.late_sent(), c.comes == Case::Never ? 0 : 1);
            runner.cycle(false, slave);
            runner.cycle(false, slave);
            runner.settle();
            const Watch after = bus->watch();
            EXPECT_EQ(runner.first_after_fault_at_once, c.comes == Case::OnTime);
            if (c.then_quiet) {
                const auto timeout = std::chrono::milliseconds(kTimeoutMs);
                std::this_thread::sleep_for(HeldRecord::horizon(after, timeout) + timeout);
                runner.cycle(false, slave);
                EXPECT_TRUE(runner.last_at_once) << "the doubt is older than the horizon";
            }
            EXPECT_EQ(runner.released_wrong, 0);
            if (c.comes == Case::Late) {
                // The time-out alone is none: the late frame is, wherever it came.
                EXPECT_GT(after.disturbances, before.disturbances);
            } else {
                EXPECT_EQ(after.disturbances, before.disturbances);
                EXPECT_EQ(runner.discarded, 0);
            }
            if (c.into_same_length) {
                EXPECT_GE(runner.completed_wrong, 1);
                EXPECT_GE(runner.discarded, runner.completed_wrong);
            }
            EXPECT_GT(after.clean, before.clean);
            EXPECT_GE(runner.released, 2) << runner.discarded << " discarded";
        }
}

// After a time-out the line keeps a late window of two more time-outs: a
// reply that comes in its second time-out is drained with the failed
// exchange, and never reaches the next request. That request, a read of as
// many other registers answered slowly, would take it for its own.
TEST_P(LateReplies, InTheLateWindowNeverReachTheNextRequest) {
    constexpr int kTimeout = 400;
    ScriptedSlave slave(GetParam());
    slave.set_turnaround(kTimeout * 3 / 4);
    LineSettings s;
    s.port = slave.port();
    s.serial.baud = 9600;
    s.response_timeout_ms = kTimeout;
    std::string why;
    auto bus = make_line_transport(s, why);
    ASSERT_TRUE(bus) << why;
    const Watch before = bus->watch();
    slave.late_next(kTimeout * 5 / 2);
    const ModbusReply timed_out = bus->read_registers(4109, 16);
    EXPECT_EQ(timed_out.kind, ModbusReply::Failed);
    EXPECT_EQ(timed_out.error_kind, ErrorKind::Timeout);
    EXPECT_EQ(slave.late_sent(), 1) << "the failed exchange ended before its late reply came";
    const ModbusReply next = bus->read_registers(8192, 16);
    ASSERT_EQ(next.kind, ModbusReply::Ok) << next.error;
    EXPECT_TRUE(right_words({8192, 16}, next.words));
    EXPECT_GT(bus->watch().disturbances, before.disturbances);
}

// A slave that answers one reply in five six time-outs late, while it goes
// on answering the requests after it. Its late window was two time-outs:
// the late frames came into later exchanges, and one taken there by a read
// of as many registers whose own answer was late too made a wrong record.
// The line learns how late the slave is from the late frames it sees, and
// drains them after their time-outs from then on.
TEST(LearnedLateWindow, ASlaveSixTimeOutsLateAtOneReplyInFiveMakesNoWrongRecord) {
    constexpr int kTimeout = 50, kLate = 6 * kTimeout;
    std::vector<std::pair<int, int>> registers;
    for (const Read& r : kCycle)
        for (int i = 0; i < r.count; ++i)
            registers.push_back({r.first + i, ScriptedSlave::value_of(r.first + i)});
    SimProcess sim(sim_path(),
                   {"--profile", write_profile(registers), "--seed", "7", "--fault", "late:0.2",
                    "--late-ms", std::to_string(kLate), "--pace", "--baud", "38400"});
    LineSettings s;
    s.port = sim.port();
    s.serial.baud = 38400;
    s.response_timeout_ms = kTimeout;
    std::string why;
    auto bus = make_line_transport(s, why);
    ASSERT_TRUE(bus) << why;
    Runner runner(*bus, kTimeout);
    const int cycles = std::getenv("CI") ? 30 : 40;
    for (int i = 0; i < cycles; ++i) runner.cycle();
    runner.settle();
    const Watch w = bus->watch();
    EXPECT_EQ(runner.released_wrong, 0) << runner.completed_wrong << " complete cycles wrong";
    EXPECT_GE(runner.released, cycles / 10) << runner.discarded << " discarded";
    EXPECT_GE(w.widest_late, std::chrono::milliseconds(kLate));
    EXPECT_GE(w.late_window + std::chrono::milliseconds(kTimeout),
              std::chrono::milliseconds(kLate));
    EXPECT_LE(w.late_window, LateLearning::kBound);
}

// Another thread (the runner holding a record) reads the watch while the
// line works: its counters only move on, and the clean ones all show.
TEST(LineWatch, IsReadWhileTheLineWorks) {
    ScriptedSlave slave(ScriptedSlave::Pty);
    LineSettings s;
    s.port = slave.port();
    s.serial.baud = 115200;
    s.response_timeout_ms = 2000;
    std::string why;
    auto bus = make_line_transport(s, why);
    ASSERT_TRUE(bus) << why;
    std::atomic<bool> done{false};
    bool ordered = true;
    std::thread reader([&] {
        Watch last;
        while (!done) {
            const Watch w = bus->watch();
            ordered = ordered && w.clean >= last.clean && w.disturbances >= last.disturbances &&
                      w.last_reply >= last.last_reply;
            last = w;
        }
    });
    int ok = 0;
    for (int i = 0; i < 60; ++i) ok += bus->read_registers(2, 4).kind == ModbusReply::Ok;
    done = true;
    reader.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(bus->watch().clean, static_cast<uint64_t>(ok));
    EXPECT_EQ(ok, 60);
}

// A frame that comes after the reply's silence, while no exchange is under
// way, moves the watch before the next request: a record held meanwhile is
// not released on time alone.
TEST(LineWatch, SeesBytesWaitingOnAnIdleLine) {
    for (auto kind : {ScriptedSlave::Pty, ScriptedSlave::RtuTcp}) {
        ScriptedSlave slave(kind);
        SCOPED_TRACE(slave.port());
        LineSettings s;
        s.port = slave.port();
        s.serial.baud = 9600;
        s.response_timeout_ms = 2000;
        std::string why;
        auto bus = make_line_transport(s, why);
        ASSERT_TRUE(bus) << why;
        slave.spoil_next([](const std::vector<uint8_t>& r) {
            return std::vector<ScriptedSlave::Chunk>{{0, r}, {300, r}};
        });
        ASSERT_EQ(bus->read_registers(2, 4).kind, ModbusReply::Ok);
        const Watch w0 = bus->watch();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (bus->watch().disturbances == w0.disturbances && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(bus->watch().disturbances, w0.disturbances);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, LateReplies,
                         ::testing::Values(ScriptedSlave::Pty, ScriptedSlave::RtuTcp),
                         [](const auto& info) {
                             return info.param == ScriptedSlave::Pty ? "Serial" : "RtuOverTcp";
                         });
}  // namespace
