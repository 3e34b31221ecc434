#include "gw/outputs/history_output.h"

#include <chrono>

namespace kovrin::gw {

HistoryOutput::~HistoryOutput() {
    // Normally committed by finish(); nothing is said from here.
    if (batch_.empty()) return;
    try {
        store_.add(batch_);
    } catch (const HistoryError&) {
    }
}

void HistoryOutput::report(int device_id, const std::string& why) {
    bus_.publish(Event(device_id, ErrorBody{why}));
}

namespace {
int64_t ms_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Both clocks are read together: a record's own time may lag behind them by
// the time it waited in the queue.
void HistoryOutput::watch_clock() {
    const auto at = wall_();
    const int64_t steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    clock_.see(ms_of(at), steady, store_.newest_ms());
    if (clock_.settled()) {
        said_jump_ = false;
        return;
    }
    // One warning per jump: said_jump_ is set here and cleared once the clock has settled, so a
    // later jump is announced again.
    if (said_jump_) return;
    said_jump_ = true;
    bus_.publish(Event(
        0, WarningBody{"history: the clock moved by " + std::to_string(clock_.step_ms() / 1000) +
                       " s: records keep their time but are stored in order after the "
                       "newest, and nothing is pruned by age until the clock has kept to "
                       "its new time for " +
                       std::to_string(ClockWatch::kSettleMs / 60000) + " minutes"}));
}

void HistoryOutput::prune_if_due(std::chrono::system_clock::time_point now) {
    // By the steady clock: a wall clock that was far ahead once does not put
    // the next pruning off.
    const auto steady = std::chrono::steady_clock::now();
    // While the clock is unsettled next_prune_ stays where it is, so a pruning that came due
    // meanwhile runs at the first call after it settles.
    if (steady < next_prune_ || !clock_.settled()) return;
    std::chrono::seconds every = std::chrono::hours(1);
    // The shortest keep sets the pace: 5 minutes give a pruning every 30 s, 30 days stay at the
    // hourly limit, and 5 s, which divide to 0, are lifted to 1 s.
    for (const auto keep : {keep_.raw, keep_.minute, keep_.quarter})
        if (keep.count() > 0) every = std::min(every, std::max(keep / 10, std::chrono::seconds(1)));
    // Moved on before the pruning, so a store that throws is tried again after the interval and
    // not at every tick.
    next_prune_ = steady + every;
    // The newest row's time when the clock is ahead of it.
    if (const auto newest = store_.newest_ms(); newest && *newest < ms_of(now))
        now = std::chrono::system_clock::time_point(std::chrono::milliseconds(*newest));
    prune_tiers(now);
}

void HistoryOutput::prune_tiers(std::chrono::system_clock::time_point now) {
    // Whole seconds keep long keeps clear of overflow in the clock's finer unit. A keep that
    // reaches back to 1970 or beyond prunes nothing, as each test below requires it to be shorter
    // than the time since then.
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    auto cutoff = [&](std::chrono::seconds keep) {
        return std::chrono::system_clock::time_point(since_epoch - keep);
    };
    if (keep_.raw.count() > 0 && keep_.raw < since_epoch) {
        // Rows an uplink still owes go only with a word of how many.
        if (const int64_t owed = store_.undelivered_before(cutoff(keep_.raw)); owed > 0)
            report(0, "the raw tier's keep drops " + std::to_string(owed) +
                          " stored records that an uplink has not delivered yet");
        store_.prune(cutoff(keep_.raw));
    }
    if (keep_.minute.count() > 0 && keep_.minute < since_epoch)
        store_.prune(Tier::Minute, cutoff(keep_.minute));
    if (keep_.quarter.count() > 0 && keep_.quarter < since_epoch)
        store_.prune(Tier::Quarter, cutoff(keep_.quarter));
}

// Pruning is due with or without records; rows stored before the tiers
// followed them are rolled up between batches.
void HistoryOutput::on_tick() {
    commit_if_due();
    try {
        // An error in the roll-up skips the pruning of this tick; both get another chance at the
        // next one.
        if (batch_.empty()) store_.roll_up(RecordWriter::kCatchUpStep);
        prune_if_due(wall_());
    } catch (const HistoryError& err) {
        report(0, err.what());
    }
}

void HistoryOutput::commit_if_due() {
    if (!batch_.empty() && std::chrono::steady_clock::now() - opened_ >= commit_every_) commit();
}

void HistoryOutput::commit() {
    if (batch_.empty() || committing_) return;
    committing_ = true;  // what is published below comes back here
    std::vector<NewRecord> batch;
    // batch_ is emptied before anything is published, and awaiting_ with it, since its indexes
    // point into the batch just taken.
    batch.swap(batch_);
    awaiting_.clear();
    StoredBatch stored;
    try {
        stored = store_.add(batch);
    } catch (const HistoryError& err) {
        // The failed batch is given up, not queued again: its records count as lost and show in
        // failure().
        lost_ += batch.size();
        last_error_ = err.what();
        report(batch.front().device_id,
               std::to_string(batch.size()) + " records not stored: " + err.what());
        committing_ = false;
        return;
    }
    if (stored.pruned > 0)
        report(0,
               "history full: removed the " + std::to_string(stored.pruned) +
                   " oldest stored records to make room" +
                   (stored.pruned_undelivered ? " (" + std::to_string(stored.pruned_undelivered) +
                                                    " not delivered by an uplink yet)"
                                              : std::string()));
    // A meter's rows of the batch, numbered on to its newest: the uplinks
    // send them from memory.
    std::map<int, std::vector<CommittedRow>> rows;
    // The store is done with the batch by now, so the bytes can be moved out; r.at stays valid for
    // the pruning below.
    for (NewRecord& r : batch) rows[r.device_id].push_back({0, ms_of(r.at), std::move(r.bytes)});
    for (const auto& [device, seq] : stored.newest) {
        auto& mine = rows[device];
        // The store gives only the newest number; the others are counted back from it. With seq 12
        // and three rows they become 10, 11 and 12, and first is 10.
        for (size_t i = 0; i < mine.size(); ++i)
            mine[i].seq = seq - static_cast<int64_t>(mine.size() - 1 - i);
        const int64_t first = seq - static_cast<int64_t>(mine.size()) + 1;
        bus_.publish(Event(device, StoredBody{seq, first,
                                              std::make_shared<const std::vector<CommittedRow>>(
                                                  std::move(mine))}));
    }
    try {
        prune_if_due(batch.back().at);
    } catch (const HistoryError& err) {
        report(0, err.what());
    }
    committing_ = false;
}

// Alarms are rare: each change is committed on its own, at once.
void HistoryOutput::keep_alarm(int device_id, const AlarmBody& a) {
    try {
        if (a.raised)
            store_.alarm_raised({device_id, a.signal_id, a.text, a.value, a.raised_at});
        else
            store_.alarm_cleared(device_id, a.signal_id);
    } catch (const HistoryError& err) {
        report(device_id, std::string("alarm state not kept: ") + err.what());
    }
}

void HistoryOutput::on_event(const Event& e) {
    if (e.is<StoredBody>() || e.reloaded) return;
    if (const auto* a = e.as<AlarmBody>()) return keep_alarm(e.device_id, *a);
    if (const auto* v = e.as<ValuesBody>()) {
        // The report taken right after the meter's record: its values go with it.
        if (auto it = awaiting_.find(e.device_id); it != awaiting_.end()) {
            // An index and not a pointer, because batch_ may move its records as it grows. It is
            // erased after use, so a later report cannot overwrite these values.
            auto& numbers = batch_[it->second].numbers;
            numbers.assign(v->values.numbers.begin(), v->values.numbers.end());
            awaiting_.erase(it);
        }
    }
    // What the counters say was stored is committed by then.
    if (e.is<CountersBody>() || e.is<RoundBody>()) commit();
    commit_if_due();
    const auto* h = e.as<HistoryBody>();
    if (!h) return;
    if (batch_.empty()) opened_ = std::chrono::steady_clock::now();
    watch_clock();
    NewRecord r;
    r.device_id = e.device_id;
    r.bytes = h->bytes;
    r.at = e.ts;
    r.on_axis = clock_.settled();
    // Points at the slot filled on the next line. If the meter's previous record still waits for
    // values, it loses its claim and is stored without them.
    awaiting_[e.device_id] = batch_.size();
    batch_.push_back(std::move(r));
}

std::string HistoryOutput::failure() const {
    if (lost_ == 0) return {};
    return std::to_string(lost_) + " records not stored (" + last_error_ + ")";
}

void HistoryUnusable::on_event(const Event& e) {
    if (!e.is<HistoryBody>() || e.reloaded) return;
    ++lost_;
    const auto now = std::chrono::steady_clock::now();
    // The first loss is always told: last_said_ starts at the clock's zero, which can lie less
    // than a minute back just after boot.
    if (lost_ > 1 && now - last_said_ < std::chrono::minutes(1)) return;
    last_said_ = now;
    bus_.publish(Event(e.device_id, ErrorBody{why_ + ": nothing is stored"}));
}

std::string HistoryUnusable::failure() const {
    return why_ + ": " + std::to_string(lost_) + " records not stored";
}

bool HistoryWaiting::open() {
    const auto now = std::chrono::steady_clock::now();
    // A last_try_ of zero means no attempt yet, so the first one is made without waiting.
    if (last_try_ != std::chrono::steady_clock::time_point{} && now - last_try_ < settings_.retry)
        return false;
    last_try_ = now;
    try {
        store_ = std::make_unique<HistoryStore>(settings_.path);
    } catch (const HistoryError&) {
        return false;
    }
    store_->keep_values_sparsely(settings_.sparse_values);
    store_->set_max_bytes(settings_.max_bytes);
    if (settings_.values) store_->set_record_values(settings_.values);
    out_ = std::make_unique<HistoryOutput>(*store_, bus_, settings_.keep, settings_.commit_every);
    bus_.publish(Event(0, WarningBody{"history " + settings_.path +
                                      ": there is room again; records are stored from now on (" +
                                      std::to_string(lost_) + " were not)"}));
    return true;
}

void HistoryWaiting::write(const std::vector<Event>& batch) {
    // The batch that finds the store open again is passed on whole. Empty batches, the ticks, come
    // through here too, so the opening is retried even when no meter reports.
    if (out_ || open()) return out_->write(batch);
    for (const Event& e : batch) {
        if (!e.is<HistoryBody>() || e.reloaded) continue;
        ++lost_;
        const auto now = std::chrono::steady_clock::now();
        // Moves on instead of returning, so the rest of the batch is still counted.
        if (lost_ > 1 && now - last_said_ < std::chrono::minutes(1)) continue;
        last_said_ = now;
        bus_.publish(Event(e.device_id, ErrorBody{why_ +
                                                  ": records are not stored until there "
                                                  "is room (" +
                                                  std::to_string(lost_) + " so far)"}));
    }
}

std::string HistoryWaiting::failure() const {
    if (lost_ > 0)
        return why_ + ": " + std::to_string(lost_) + " records not stored while the disk was full";
    return out_ ? out_->failure() : std::string();
}

}  // namespace kovrin::gw
