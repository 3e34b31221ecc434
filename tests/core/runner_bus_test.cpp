// The event bus: an output that is held up loses what its queue cannot
// take, alone, and says so; the others see every event in order.
#include <gtest/gtest.h>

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
// Keeps every event; while `held`, its thread waits in on_event.
class HeldOutput : public Output {
public:
    HeldOutput(std::string name, bool records) : name_(std::move(name)), records_(records) {}
    void on_event(const Event& e) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        wake_.notify_all();
        wake_.wait(lock, [this] { return !held_; });
        seen.push_back(e);
    }
    std::string name() const override { return name_; }
    bool keeps_records() const override { return records_; }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        wake_.notify_all();
    }
    // Waits until its thread is inside on_event (the queue taken from).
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
        bus.add(held);
        bus.add(free);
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

// A run ends although an output never comes back: it is named, and left.
TEST(EventBus, FinishLeavesAnOutputThatNeverReturns) {
    auto* stuck = new HeldOutput("stdout", false);  // its thread outlives the test
    EventBus bus;
    bus.add(*stuck);
    stuck->hold();
    bus.publish(history(1));
    stuck->wait_entered(1);
    EXPECT_FALSE(bus.flush(std::chrono::milliseconds(50)));
    bus.finish(std::chrono::milliseconds(100));
    EXPECT_TRUE(bus.abandoned());
    EXPECT_NE(bus.failure().find("stdout"), std::string::npos) << bus.failure();
}

// An output that overstays the grace while finishing is named; the others,
// finished in time, end with it and are not blamed.
TEST(EventBus, FinishNamesOnlyTheOutputThatOverstays) {
    // Its finish never returns: its thread outlives the test and keeps it.
    struct EndlessFinish : Output {
        void on_event(const Event&) override {}
        void finish() override {
            std::unique_lock<std::mutex> lock(mutex);
            never.wait(lock, [] { return false; });
        }
        std::string name() const override { return "uplink"; }
        std::mutex mutex;
        std::condition_variable never;
    };
    HeldOutput quick("history", true);
    auto* endless = new EndlessFinish;
    EventBus bus;
    bus.add(quick);
    bus.add(*endless);
    bus.publish(history(1));
    ASSERT_TRUE(bus.flush());
    bus.finish(std::chrono::milliseconds(100));
    EXPECT_NE(bus.failure().find("uplink"), std::string::npos) << bus.failure();
    EXPECT_EQ(bus.failure().find("history"), std::string::npos) << bus.failure();
}

// What an output publishes from on_event reaches the others, and flush()
// waits for that too.
TEST(EventBus, FlushWaitsForWhatOutputsPublishInTurn) {
    struct Echo : Output {
        explicit Echo(EventBus& b) : bus(b) {}
        void on_event(const Event& e) override {
            const auto* h = e.as<HistoryBody>();
            if (!h) return;
            bus.publish(Event(0, ErrorBody{"stored " + std::to_string(h->bytes.at(0))}));
        }
        EventBus& bus;
    };
    EventBus bus;
    Echo echo(bus);
    HeldOutput seen("seen", false);
    bus.add(echo);
    bus.add(seen);
    for (int n = 0; n < 3; ++n) bus.publish(history(n));
    ASSERT_TRUE(bus.flush());
    EXPECT_EQ(errors(seen.seen), (std::vector<std::string>{"stored 0", "stored 1", "stored 2"}));
}
// The tick runs on the output's own thread, beside its events, and ends
// with its finish().
TEST(EventBus, TicksComeOnTheOutputsThreadUntilItFinishes) {
    struct Ticking : Output {
        std::chrono::milliseconds tick() const override { return std::chrono::milliseconds(5); }
        void on_tick() override {
            std::lock_guard<std::mutex> lock(mutex);
            ++ticks;
            tick_threads.insert(std::this_thread::get_id());
            if (finished) ++ticks_after_finish;
            wake.notify_all();
        }
        void on_event(const Event&) override {
            std::lock_guard<std::mutex> lock(mutex);
            event_thread = std::this_thread::get_id();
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
    bus.add(out);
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
