/*
 * Queues work under one mutex for a network loop that clears the wake-up, takes what is pending
 * and then settles. Producers store the newest payload of a topic and mark it dirty, append
 * one-off messages, or record committed rows, and then wake the loop. Retained payloads outlive
 * their sending, so a new connection can mark them all dirty again. The idle flag worked out at
 * the end of a turn is what a finishing caller waits on before the stop flag is set.
 */
#include "gw/outputs/mqtt/mqtt_outbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace kovrin::gw {

// EFD_NONBLOCK keeps a read of an empty descriptor from blocking. If eventfd fails, the descriptor
// stays negative, and signalling and closing both skip it.
MqttOutbox::MqttOutbox(bool from_history, std::string uplink)
    : from_history_(from_history),
      uplink_(std::move(uplink)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MqttOutbox::~MqttOutbox() {
    if (wake_fd_ >= 0) close(wake_fd_);
}

// Whoever waits: finish() and wait_turn() on the condition, the connected
// network thread on the descriptor (written once until it is read).
void MqttOutbox::notify() {
    wake_.notify_all();
    std::lock_guard<std::mutex> lock(mutex_);
    signal_locked();
}

void MqttOutbox::signal_locked() {
    // Many signals before the next woken() cost one write: ten queued messages leave the
    // descriptor readable once.
    if (signalled_ || wake_fd_ < 0) return;
    signalled_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
}

// Read under the mutex, as it is written: the flag says what the
// descriptor holds, and a write that comes meanwhile is never swallowed.
void MqttOutbox::woken() {
    // Must run before take(). The other way round, work queued between the two would have its
    // signal cleared and could sit unseen while the thread sleeps.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signalled_) return;
    signalled_ = false;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
}

MqttOutbox::Clock::time_point MqttOutbox::due() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = Clock::time_point::max();
    for (const auto& [topic, t] : thinned_)
        if (t.held) next = std::min(next, t.sent + t.every);
    return next;
}

void MqttOutbox::track(int device_id, int64_t committed, int64_t delivered) {
    std::lock_guard<std::mutex> lock(mutex_);
    committed_[device_id] = committed;
    delivered_[device_id] = delivered;
}

void MqttOutbox::busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ = false;
}

void MqttOutbox::dirty(const std::string& topic) {
    // The caller holds the mutex. A topic keeps the place of its first change and its payload is
    // looked up in take(), so three changes in one turn send one message, the newest.
    if (dirty_set_.insert(topic).second) dirty_.push_back(topic);
}

void MqttOutbox::retain(const std::string& topic, std::string payload, bool packed) {
    // Built before the lock is taken, so the constructor's work doesn't hold up the other thread.
    PackedText kept(std::move(payload), packed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retained_[topic] = std::move(kept);
        dirty(topic);
    }
    notify();
}

void MqttOutbox::retain_thinned(const std::string& topic, std::string payload,
                                Clock::duration every, Clock::time_point now) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retained_[topic] = PackedText(std::move(payload), false);
        Thinned& t = thinned_[topic];
        t.every = every;
        if (dirty_set_.count(topic)) return;  // goes at the next turn anyway
        // A default `sent` means the topic never went, so its first payload goes at once. With
        // `every` at 10 s and a send at 100 s, payloads at 104 s and 107 s are held, the second
        // replacing the first, and that one is released from 110 s on.
        if (t.sent != Clock::time_point{} && now < t.sent + every) {
            t.held = true;
            return;
        }
        dirty(topic);
    }
    notify();
}

bool MqttOutbox::retains(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return retained_.count(topic) > 0;
}

void MqttOutbox::clear_once(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    // In MQTT an empty retained payload removes the broker's retained message. The entry in once_
    // makes take() drop the topic afterwards, so a reconnect doesn't send it again.
    retained_[topic] = PackedText();
    dirty(topic);
    once_.insert(topic);
}

void MqttOutbox::send(Outgoing m) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (plain_.size() >= kPlainLimit) {
            // A dropped record will never be delivered, so it leaves the backlog too; the check
            // for zero keeps the unsigned counter from wrapping.
            if (plain_.front().record && counters_.backlog) --counters_.backlog;
            plain_.pop_front();
            ++counters_.dropped;
        }
        if (m.record) ++counters_.backlog;
        plain_.push_back(std::move(m));
    }
    notify();
}

void MqttOutbox::stored(int device_id, int64_t seq, int64_t first, Rows rows) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = committed_.find(device_id);
        if (it == committed_.end()) {
            // emplace keeps the first value seen, so later commits of an untracked meter don't
            // move it. Zero means no first row was given.
            if (first > 0) first_.emplace(device_id, first);
            return;
        }
        // The mark never goes back: after 40, a late 38 leaves it at 40.
        it->second = std::max(it->second, seq);
        new_rows_.insert(device_id);
        // While no connection is up the history holds them: none is kept.
        if (rows && !rows->empty() && !down_) {
            auto& kept = fresh_[device_id];
            size_t& count = fresh_count_[device_id];
            count += rows->size();
            kept.push_back(std::move(rows));
            // Whole batches go, oldest first: 60 rows and then 50 make 110, so the 60 are dropped.
            // The newest batch stays whatever its size, so a single one of 150 rows is kept whole.
            while (count > kFreshRows && kept.size() > 1) {
                count -= kept.front()->size();
                kept.pop_front();
            }
        }
    }
    notify();
}

void MqttOutbox::finish(std::chrono::milliseconds limit) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        finishing_ = true;
        // An idle flag left from an earlier turn would end the wait below at once, since settle()
        // ignores held payloads and records until finishing_ is set.
        if (holding_locked() || records_held_) idle_ = false;  // the newest state, a batch still go
        wake_.notify_all();
        signal_locked();
        // The wait releases the mutex, which the network thread needs to take work and settle.
        // Stopping follows even when the limit runs out first.
        wake_.wait_for(lock, limit, [this] { return idle_ || down_; });
        stop_ = true;
    }
    notify();
}

void MqttOutbox::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    notify();
}

bool MqttOutbox::wait_turn(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only stop_ ends the wait early, not new work. A time already past returns without waiting.
    if (!stop_ && Clock::now() < until) wake_.wait_until(lock, until, [this] { return stop_; });
    return !stop_;
}

bool MqttOutbox::finishing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishing_;
}

void MqttOutbox::release_due(Clock::time_point now) {
    // The mutex is held by the caller. Finishing overrides the interval, so held payloads go on
    // the last turns.
    for (auto& [topic, t] : thinned_)
        if (t.held && (finishing_ || now >= t.sent + t.every)) {
            t.held = false;
            dirty(topic);
        }
}

std::vector<MqttOutbox::Outgoing> MqttOutbox::take(Clock::time_point now) {
    std::vector<Outgoing> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the loop, so topics released now go in this same batch.
    release_due(now);
    for (const auto& topic : dirty_) {
        if (auto t = thinned_.find(topic); t != thinned_.end()) {
            // Stamped for every send of a thinned topic, a resend after reconnecting included, so
            // the interval counts from the latest one. The newest payload is going, so nothing is
            // held any more.
            t->second.sent = now;
            t->second.held = false;
        }
        out.push_back({{topic, retained_[topic].text(), true}, false});
        if (once_.erase(topic)) retained_.erase(topic);
    }
    dirty_.clear();
    dirty_set_.clear();
    while (!plain_.empty()) {
        out.push_back(std::move(plain_.front()));
        plain_.pop_front();
    }
    return out;
}

std::map<int, std::deque<MqttOutbox::Rows>> MqttOutbox::take_fresh() {
    std::map<int, std::deque<Rows>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(fresh_);
    // Cleared together with the rows, or the next batches would be trimmed against rows already
    // taken.
    fresh_count_.clear();
    return out;
}

std::map<int, int64_t> MqttOutbox::take_committed() {
    std::map<int, int64_t> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // stored() adds only tracked meters to new_rows_, so the lookup finds an existing entry.
    // Several commits between two calls give one entry with the newest seq.
    for (int d : new_rows_) out[d] = committed_[d];
    new_rows_.clear();
    return out;
}

void MqttOutbox::up(bool connected) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        down_ = !connected;
        if (connected) {
            ++counters_.connects;
            // Topics already waiting keep their place, as dirty() ignores duplicates.
            for (const auto& [topic, payload] : retained_) dirty(topic);
        } else {
            idle_ = false;
        }
    }
    wake_.notify_all();  // from the network thread itself
}

void MqttOutbox::delivered(int device_id, int64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_[device_id] = seq;
}

bool MqttOutbox::settle(bool network_idle, bool holding) {
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_held_ = holding;
        // The queues are checked under the same lock that sets the flag, so work queued since
        // take() keeps it false. Held payloads and records count as work left only while
        // finishing; otherwise they would keep a normal run from ever looking idle between
        // intervals.
        idle_ = network_idle && dirty_.empty() && plain_.empty() && new_rows_.empty() &&
                !(finishing_ && (holding_locked() || holding));
        idle = idle_;
    }
    if (idle) wake_.notify_all();  // for finish()
    return idle;
}

void MqttOutbox::count(uint64_t UplinkCounters::*counter, uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.*counter += n;
}

void MqttOutbox::uncount_backlog() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counters_.backlog) --counters_.backlog;
}

bool MqttOutbox::holding_locked() const {
    for (const auto& [topic, t] : thinned_)
        if (t.held) return true;
    return false;
}

uint64_t MqttOutbox::backlog_locked() const {
    if (!from_history_) return counters_.backlog;
    uint64_t n = 0;
    for (const auto& [d, newest] : committed_) {
        const auto it = delivered_.find(d);
        const int64_t done = it == delivered_.end() ? 0 : it->second;
        // Committed 120 and delivered 100 add 20; a meter without a mark adds all 120. A mark at
        // or past the newest adds nothing, which also keeps the unsigned sum from wrapping.
        if (newest > done) n += static_cast<uint64_t>(newest - done);
    }
    return n;
}

void MqttOutbox::event(const std::string& state, const std::string& detail,
                       const uint64_t* backlog) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a history the caller's figure is ignored, because send() and uncount_backlog() keep
    // the counter themselves.
    if (from_history_) counters_.backlog = backlog ? *backlog : backlog_locked();
    events_.emplace_back(0, UplinkBody{state, detail, counters_, uplink_});
}

std::map<int, int64_t> MqttOutbox::first_stored() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
}

std::vector<Event> MqttOutbox::take_events() {
    std::vector<Event> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(events_);
    return out;
}

}  // namespace kovrin::gw
