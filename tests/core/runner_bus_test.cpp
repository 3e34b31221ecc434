// The event bus: an output that is held up loses what its queue cannot
// take, alone, and says so; the others see every event in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gw/core/events/event.h"

using namespace kovrin::gw;

namespace {
// Keeps every event; while `held`, its thread waits in write().
class HeldOutput : public Output {
public:
    HeldOutput(std::string name, bool records) : name_(std::move(name)), records_(records) {}
    void write(const std::vector<Event>& batch) override {
        for (const Event& e : batch) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            wake_.notify_all();
            wake_.wait(lock, [this] { return !held_; });
            seen.push_back(e);
        }
    }
    OutputOptions options() const {
        OutputOptions o(name_);
        if (records_) o.keeping_records();
        return o;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        wake_.notify_all();
    }
    // Waits until its thread has taken `n` events (the queue taken from).
    void wait_entered(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return entered_ >= n; });
    }
    std::vector<Event> seen;

private:
    const std::string name_;
    const bool records_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool held_ = false;
    int entered_ = 0;
};

// A stored record whose one byte is its number.
Event history(int n) { return Event(1, HistoryBody{{static_cast<unsigned char>(n)}}); }

std::vector<int> numbers(const std::vector<Event>& events) {
    std::vector<int> out;
    for (const Event& e : events)
        if (const auto* h = e.as<HistoryBody>()) out.push_back(h->bytes.at(0));
    return out;
}

std::vector<std::string> errors(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events)
        if (const auto* err = e.as<ErrorBody>()) out.push_back(err->message);
    return out;
}

TEST(EventBus, AHeldOutputDropsAloneAndAStoreSaysHowManyRecords) {
    const struct {
        const char* name;
        bool keeps_records;
        std::vector<std::string> said;  // error events the other output sees
        bool failed;
    } cases[] = {
        {"lines", false, {}, false},
        {"history", true, {"history could not take 3 records: its queue was full"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventBus bus(4);
        HeldOutput held(c.name, c.keeps_records), free("free", false);
        bus.add(held, held.options());
        bus.add(free, free.options());
        held.hold();
        bus.publish(history(0));
        held.wait_entered(1);  // 0 is taken; 1..4 fill the queue, 5..7 are dropped
        for (int n = 1; n < 8; ++n) {
            bus.publish(history(n));
            free.wait_entered(n + 1);  // the other one keeps up
        }
        ASSERT_EQ(bus.drops().size(), 2u);
        EXPECT_EQ(bus.drops()[0].dropped, 3u);
        EXPECT_EQ(bus.drops()[1].dropped, 0u);
        held.release();
        ASSERT_TRUE(bus.flush());
        EXPECT_EQ(numbers(held.seen), (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(numbers(free.seen), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(errors(free.seen), c.said);
        bus.finish();
        EXPECT_EQ(!bus.failure().empty(), c.failed) << bus.failure();
    }
}

// A run ends although an output never comes back: it is left behind and
// named; that fails the run only for an output that keeps records, saying
// how many it had not taken (the one it holds and two queued).
TEST(EventBus, FinishLeavesAnOutputThatNeverReturns) {
    const struct {
        const char* name;
        bool keeps_records;
        const char* failure;
    } cases[] = {
        {"stdout", false, ""},
        {"history", true,
         "history: still busy when the run ended, stopped without it (3 records not handed "
         "over)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* stuck = new HeldOutput(c.name, c.keeps_records);  // its thread outlives the test
        EventBus bus;
        bus.add(*stuck, stuck->options());
        stuck->hold();
        bus.publish(history(1));
        stuck->wait_entered(1);
        bus.publish(std::vector<Event>{history(2), Event(1, ErrorBody{"e"}), history(3)});
        EXPECT_FALSE(bus.flush(std::chrono::milliseconds(50)));
        bus.finish(std::chrono::milliseconds(100));
        EXPECT_TRUE(bus.left_behind(*stuck));
        EXPECT_EQ(bus.left_behind(), std::vector<std::string>{c.name});
        EXPECT_EQ(bus.failure(), c.failure);
    }
}

// Its finish never returns: its thread outlives the test and keeps it.
struct EndlessFinish : Output {
    void write(const std::vector<Event>&) override {}
    void finish() override {
        std::unique_lock<std::mutex> lock(mutex);
        never.wait(lock, [] { return false; });
    }
    std::mutex mutex;
    std::condition_variable never;
};

// Finishes promptly, and says so: a finish takes its thread a moment.
struct QuickFinish : Output {
    void write(const std::vector<Event>&) override {}
    void finish() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    }
    std::atomic<bool> finished{false};
};

// Only the output that overstays the grace is left behind, whether it is
// stuck in its finish or still in a write when the run ends: the outputs
// after it finish as they would without it.
TEST(EventBus, FinishLeavesOnlyTheOutputThatOverstays) {
    {
        SCOPED_TRACE("stuck in its finish");
        HeldOutput quick("history", true);
        auto* endless = new EndlessFinish;
        QuickFinish after;
        EventBus bus;
        bus.add(quick, quick.options());
        bus.add(*endless, OutputOptions("uplink"));
        bus.add(after, OutputOptions("page"));
        bus.publish(history(1));
        ASSERT_TRUE(bus.flush());
        bus.finish(std::chrono::milliseconds(100));
        EXPECT_EQ(bus.left_behind(), std::vector<std::string>{"uplink"});
        EXPECT_TRUE(after.finished);
        EXPECT_EQ(bus.failure(), "");
    }
    {
        SCOPED_TRACE("stuck in a write");
        auto* stuck = new HeldOutput("stdout", false);  // its thread outlives the test
        QuickFinish after;
        EventBus bus;
        bus.add(*stuck, stuck->options());
        bus.add(after, OutputOptions("uplink"));
        stuck->hold();
        bus.publish(history(1));
        stuck->wait_entered(1);
        bus.finish(std::chrono::milliseconds(1000));
        EXPECT_EQ(bus.left_behind(), std::vector<std::string>{"stdout"});
        EXPECT_TRUE(after.finished);
    }
}

// What an output publishes from write() reaches the others, and flush()
// waits for that too.
TEST(EventBus, FlushWaitsForWhatOutputsPublishInTurn) {
    struct Echo : Output {
        explicit Echo(EventBus& b) : bus(b) {}
        void write(const std::vector<Event>& batch) override {
            for (const Event& e : batch)
                if (const auto* h = e.as<HistoryBody>())
                    bus.publish(Event(0, ErrorBody{"stored " + std::to_string(h->bytes.at(0))}));
        }
        EventBus& bus;
    };
    EventBus bus;
    Echo echo(bus);
    HeldOutput seen("seen", false);
    bus.add(echo, OutputOptions("echo"));
    bus.add(seen, seen.options());
    for (int n = 0; n < 3; ++n) bus.publish(history(n));
    ASSERT_TRUE(bus.flush());
    EXPECT_EQ(errors(seen.seen), (std::vector<std::string>{"stored 0", "stored 1", "stored 2"}));
}

// Each output takes the kinds its options name, once each, in the order
// they were published.
TEST(EventBus, AnOutputTakesTheKindsItsOptionsNameOnce) {
    HeldOutput all("all", false), records("records", false);
    EventBus bus;
    bus.add(all, all.options());
    bus.add(records, OutputOptions("records").taking({EventKind::History}));
    bus.publish(history(1));
    bus.publish(Event(0, ErrorBody{"e"}));
    bus.publish(std::vector<Event>{history(2), Event(1, StoredBody{2})});
    ASSERT_TRUE(bus.flush());
    std::vector<EventKind> kinds;
    for (const Event& e : all.seen) kinds.push_back(e.kind());
    EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::History, EventKind::Error,
                                             EventKind::History, EventKind::Stored}));
    EXPECT_EQ(numbers(records.seen), (std::vector<int>{1, 2}));
    EXPECT_EQ(records.seen.size(), 2u);
}

// The tick is a write with no event, on the output's own thread, beside its
// events, and ends with its finish().
TEST(EventBus, TicksComeOnTheOutputsThreadUntilItFinishes) {
    struct Ticking : Output {
        void write(const std::vector<Event>& batch) override {
            std::lock_guard<std::mutex> lock(mutex);
            if (!batch.empty()) {
                event_thread = std::this_thread::get_id();
                return;
            }
            ++ticks;
            tick_threads.insert(std::this_thread::get_id());
            if (finished) ++ticks_after_finish;
            wake.notify_all();
        }
        void finish() override {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        std::mutex mutex;
        std::condition_variable wake;
        int ticks = 0, ticks_after_finish = 0;
        bool finished = false;
        std::set<std::thread::id> tick_threads;
        std::thread::id event_thread;
    };
    Ticking out;
    EventBus bus;
    bus.add(out, OutputOptions("ticking").ticking(std::chrono::milliseconds(5)));
    bus.publish(history(1));
    {
        std::unique_lock<std::mutex> lock(out.mutex);
        ASSERT_TRUE(
            out.wake.wait_for(lock, std::chrono::seconds(30), [&] { return out.ticks >= 3; }));
    }
    ASSERT_TRUE(bus.flush());
    bus.finish();
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_EQ(out.tick_threads, (std::set<std::thread::id>{out.event_thread}));
    EXPECT_NE(out.event_thread, std::this_thread::get_id());
    EXPECT_EQ(out.ticks_after_finish, 0);
}
}  // namespace
