// The history as an output: records of the bus go to the store in batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gw/core/events/event.h"
#include "gw/store/clock_watch.h"
#include "gw/store/history_store.h"

namespace kovrin::gw {

// Keeps every record a device stores (not the replay of a reload), with the
// values of the report that follows it, and each alarm raised until it is
// cleared; a store that fails becomes an error event and polling goes on.
// Records are committed together at the end of a line's round (a Round
// event: every cycle of the round is out), at the latest `commit_every`
// after the first of a batch (at the next event or tick: a round that takes
// longer), at a Counters event and at the end; a Stored event per meter
// then says up to which sequence number rows are committed. A record is not
// seen by the uplinks before that.
// Each tier (records, minutes, quarter hours) is pruned of what is older
// than its keep at the first commit or tick and then at least hourly (and
// ten times per shortest keep), counted back from the history's newest row
// or the clock, whichever is earlier, and only while the clock is trusted
// (clock_watch.h): until then records keep their time but do not carry the
// time axis, and a warning says so once per jump. Between batches, rows
// stored before the tiers followed them are rolled up a step at each tick.
struct HistoryKeep {
    std::chrono::seconds raw{0}, minute{0}, quarter{0};  // 0: for ever
    // Records kept `days` (0: for ever), the tiers for ever.
    static HistoryKeep days(int days) { return {std::chrono::hours(24) * days, {}, {}}; }
};

class HistoryOutput : public Output {
public:
    HistoryOutput(HistoryStore& store, EventBus& bus, HistoryKeep keep,
                  std::chrono::milliseconds commit_every = std::chrono::seconds(1))
        : store_(store), bus_(bus), keep_(keep), commit_every_(commit_every) {}
    HistoryOutput(HistoryStore& store, EventBus& bus, int keep_days = 0,
                  std::chrono::milliseconds commit_every = std::chrono::seconds(1))
        : HistoryOutput(store, bus, HistoryKeep::days(keep_days), commit_every) {}
    ~HistoryOutput() override;
    HistoryOutput(const HistoryOutput&) = delete;
    HistoryOutput& operator=(const HistoryOutput&) = delete;

    // What the bus is told when it adds the history.
    OutputOptions options() const {
        return OutputOptions("history")
            .taking({EventKind::History, EventKind::Values, EventKind::Counters, EventKind::Round,
                     EventKind::Alarm})
            .keeping_records()
            .ticking(commit_every_);
    }
    // A tick commits a batch that is due.
    void write(const std::vector<Event>& batch) override {
        if (batch.empty()) return on_tick();
        for (const Event& e : batch) on_event(e);
    }
    void on_event(const Event& e);
    void finish() override { commit(); }
    std::string failure() const override;
    void on_tick();
    // The wall clock it watches (the system's unless set; before it is added
    // to a bus).
    void set_wall_clock(std::function<std::chrono::system_clock::time_point()> wall) {
        wall_ = std::move(wall);
    }

private:
    void commit_if_due();
    void commit();
    void prune_if_due(std::chrono::system_clock::time_point now);
    void prune_tiers(std::chrono::system_clock::time_point now);
    void report(int device_id, const std::string& why);
    void keep_alarm(int device_id, const AlarmBody& alarm);
    void watch_clock();

    HistoryStore& store_;
    EventBus& bus_;
    HistoryKeep keep_;
    std::chrono::milliseconds commit_every_;
    std::vector<NewRecord> batch_;
    std::map<int, size_t> awaiting_;  // meter -> its record in batch_ without values yet
    std::chrono::steady_clock::time_point opened_{};  // the batch's first record
    bool committing_ = false;
    std::chrono::steady_clock::time_point next_prune_{};
    ClockWatch clock_;
    std::function<std::chrono::system_clock::time_point()> wall_ = [] {
        return std::chrono::system_clock::now();
    };
    bool said_jump_ = false;
    uint64_t lost_ = 0;
    std::string last_error_;
};

// Stands in for a history that cannot be used (a corrupt file, left as it
// is): records are polled and shown, and an error event says at most once a
// minute that nothing is stored.
class HistoryUnusable : public Output {
public:
    HistoryUnusable(std::string why, EventBus& bus) : why_(std::move(why)), bus_(bus) {}
    static OutputOptions options() { return OutputOptions("history").taking({EventKind::History}); }
    void write(const std::vector<Event>& batch) override {
        for (const Event& e : batch) on_event(e);
    }
    void on_event(const Event& e);
    std::string failure() const override;

private:
    std::string why_;
    EventBus& bus_;
    uint64_t lost_ = 0;
    std::chrono::steady_clock::time_point last_said_{};
};

// Stands in for a history that could not be opened for want of room (a
// full filesystem, no room held for its journal): records are polled and
// shown, counted as not stored and said so at most once a minute; every few
// seconds the history is opened again, and once that works records are
// stored from then on (the uplinks and the page take it at the next start).
class HistoryWaiting : public Output {
public:
    struct Settings {
        std::string path;
        HistoryKeep keep;
        std::chrono::milliseconds commit_every{1000};
        bool sparse_values = true;
        std::chrono::milliseconds retry{5000};  // how often it is opened again
        int64_t max_bytes = 0;                  // the store's bound (0: the disk's)
        RecordValues values;                    // of records stored without them
    };

    HistoryWaiting(Settings settings, std::string why, EventBus& bus)
        : settings_(std::move(settings)), why_(std::move(why)), bus_(bus) {}
    HistoryWaiting(const HistoryWaiting&) = delete;
    HistoryWaiting& operator=(const HistoryWaiting&) = delete;

    OutputOptions options() const {
        return OutputOptions("history")
            .taking({EventKind::History, EventKind::Values, EventKind::Counters, EventKind::Round,
                     EventKind::Alarm})
            .keeping_records()
            .ticking(settings_.commit_every);
    }
    void write(const std::vector<Event>& batch) override;
    void finish() override {
        if (out_) out_->finish();
    }
    std::string failure() const override;

private:
    bool open();

    const Settings settings_;
    const std::string why_;
    EventBus& bus_;
    std::unique_ptr<HistoryStore> store_;
    std::unique_ptr<HistoryOutput> out_;  // once the store opened
    uint64_t lost_ = 0;
    std::chrono::steady_clock::time_point last_said_{}, last_try_{};
};

}  // namespace kovrin::gw
