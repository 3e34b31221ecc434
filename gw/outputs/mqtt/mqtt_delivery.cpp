#include "gw/outputs/mqtt/mqtt_delivery.h"

#include <algorithm>

#include "gw/outputs/mqtt/mqtt_batch.h"
#include "gw/outputs/mqtt/mqtt_outbox.h"
#include "gw/outputs/mqtt/mqtt_session.h"
#include "gw/outputs/mqtt/mqtt_topics.h"
#include "gw/store/history_store.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 50;  // rows read from the history at a time
const auto kReadAgain = std::chrono::milliseconds(100);
}  // namespace

MqttDelivery::MqttDelivery(const MqttConfig& config, const std::string& history, std::string uplink,
                           const std::vector<int>& devices, MqttSession& session,
                           MqttOutbox& outbox)
    : config_(config),
      history_(history),
      uplink_(std::move(uplink)),
      devices_(devices),
      session_(session),
      outbox_(outbox) {
    if (history_.empty()) return;
    try {
        take_log(open_delivery_log(history_));
    } catch (const HistoryError& e) {
        if (e.kind() != HistoryError::Full) throw;
        waiting_ = e.what();
        next_open_ = Clock::now() + kRetry;
    }
}

// A history that could not be opened at the start, tried again when due.
bool MqttDelivery::open_log() {
    if (log_ || waiting_.empty()) return log_ != nullptr;
    if (Clock::now() < next_open_) return false;
    next_open_ = Clock::now() + kRetry;
    try {
        take_log(open_delivery_log(history_));
    } catch (const HistoryError&) {
        log_.reset();
        return false;
    }
    waiting_.clear();
    for (const auto& topic : replace_announced(std::move(announced_))) outbox_.clear_once(topic);
    return true;
}

// Each meter from its mark; rows stored in this run before the log opened
// were never delivered, even to an uplink new to the history.
void MqttDelivery::take_log(std::unique_ptr<DeliveryLog> log) {
    log_ = std::move(log);
    log_->track_uplink(uplink_, devices_);
    const std::map<int, int64_t> first = outbox_.first_stored();
    for (int id : devices_) {
        Device& d = state_[id];
        d.delivered = d.sent = log_->delivered(uplink_, id);
        if (auto it = first.find(id); it != first.end() && d.delivered >= it->second) {
            d.delivered = d.sent = it->second - 1;
            d.dirty = true;
        }
        d.committed = log_->newest_seq(id);
        outbox_.track(id, d.committed, d.delivered);
        todo_.insert(id);
    }
}

MqttDelivery::~MqttDelivery() = default;

std::vector<std::string> MqttDelivery::replace_announced(std::vector<std::string> topics) {
    std::vector<std::string> gone;
    if (!log_) {
        announced_ = std::move(topics);
        return gone;
    }
    std::sort(topics.begin(), topics.end());
    for (const auto& topic : log_->announced(uplink_))
        if (!std::binary_search(topics.begin(), topics.end(), topic)) gone.push_back(topic);
    log_->set_announced(uplink_, topics);
    return gone;
}

bool MqttDelivery::publish(const std::string& topic, const std::string& payload, int qos,
                           bool retain, Inflight what) {
    int mid = 0;
    if (!session_.publish(topic, payload, qos, retain, mid)) return false;
    if (qos > 0 || what.seq > 0) inflight_[mid] = what;
    if (qos == 0) acknowledged(mid);
    return true;
}

void MqttDelivery::acknowledged(int mid) {
    auto it = inflight_.find(mid);
    if (it == inflight_.end()) return;
    const Inflight what = it->second;
    inflight_.erase(it);
    if (what.seq == 0) return;
    outbox_.count(&UplinkCounters::delivered, what.count);
    if (!log_) return outbox_.uncount_backlog();
    Device& d = state_[what.device_id];
    d.outstanding.erase(what.seq);
    const int64_t upto = d.outstanding.empty() ? d.sent : *d.outstanding.begin() - 1;
    if (upto > d.delivered) {
        unpersisted_ += static_cast<uint64_t>(upto - d.delivered);
        d.delivered = upto;
        d.dirty = true;
        outbox_.delivered(what.device_id, upto);
    }
}

void MqttDelivery::start() {
    tokens_ = 1;
    for (auto& [id, d] : state_) d.behind = d.committed;
}

void MqttDelivery::lost() {
    inflight_.clear();
    fresh_.clear();  // the history holds them, and what comes while away
    for (auto& [id, d] : state_) {
        d.outstanding.clear();
        d.sent = d.delivered;
        d.due = {};
        todo_.insert(id);
    }
    tokens_ = 0;
}

void MqttDelivery::send_records(double seconds, bool flush) {
    tokens_ = std::min(tokens_ + seconds * config_.rate, std::max(1.0, config_.rate / 10.0));
    if (!open_log()) return;
    for (const auto& [id, seq] : outbox_.take_committed()) {
        state_[id].committed = std::max(state_[id].committed, seq);
        todo_.insert(id);
    }
    take_fresh();
    if (Clock::now() < read_again_) return;
    if (config_.records == RecordForm::Batch) return send_batches(flush);
    std::set<int> again;
    for (int id : todo_) {
        const size_t room = kWindow > inflight_.size() ? kWindow - inflight_.size() : 0;
        const int n = static_cast<int>(std::min<double>({double(room), tokens_, double(kBatch)}));
        if (n <= 0)
            again.insert(id);
        else
            send_device(id, n, again);
    }
    todo_.swap(again);
}

// The rows of the commits since the last turn, kept until acknowledged
// (at most kWindow a meter: beyond, the history has them).
void MqttDelivery::take_fresh() {
    for (auto& [id, batches] : outbox_.take_fresh()) {
        auto& kept = fresh_[id];
        for (const auto& rows : batches)
            for (const CommittedRow& c : *rows) {
                if (!kept.empty() && c.seq != kept.back().seq + 1) kept.clear();
                StoredRecord r;
                r.device_id = id;
                r.seq = c.seq;
                r.stored_ms = c.stored_ms;
                r.bytes = c.bytes;
                kept.push_back(std::move(r));
            }
        while (kept.size() > kWindow) kept.pop_front();
    }
}

// Up to `n` rows after the meter's sent one from memory; false when memory
// does not hold the next one (the history does).
bool MqttDelivery::from_memory(int id, int n, std::vector<StoredRecord>& rows) {
    auto it = fresh_.find(id);
    if (it == fresh_.end()) return false;
    const Device& d = state_[id];
    auto& kept = it->second;
    while (!kept.empty() && kept.front().seq <= d.delivered) kept.pop_front();
    if (kept.empty() || kept.front().seq > d.sent + 1) return false;
    for (const StoredRecord& r : kept)
        if (r.seq > d.sent && static_cast<int>(rows.size()) < n) rows.push_back(r);
    return !rows.empty();
}

// Up to `n` committed rows of one meter; it stays to do while it may have more.
void MqttDelivery::send_device(int id, int n, std::set<int>& again) {
    Device& d = state_[id];
    std::vector<StoredRecord> rows;
    const bool memory = from_memory(id, n, rows);
    try {
        if (!memory) rows = log_->after(id, d.sent, n);
    } catch (const HistoryError&) {
        again.insert(id);
        read_again_ = Clock::now() + kReadAgain;
        return;
    }
    // From memory it may have more while the history has more committed.
    const size_t read =
        memory ? (rows.back().seq < d.committed ? static_cast<size_t>(n) : 0) : rows.size();
    while (!rows.empty() && rows.back().seq > d.committed) rows.pop_back();
    publish_rows(id, d, rows);
    if (static_cast<int>(read) == n) again.insert(id);
}

// Each row as a record message; false when the session took no more.
bool MqttDelivery::publish_rows(int id, Device& d, const std::vector<StoredRecord>& rows) {
    for (const auto& r : rows) {
        const int64_t before = d.sent;
        d.sent = r.seq;
        d.outstanding.insert(r.seq);
        if (!publish(device_topic(config_.topic_prefix, id, "record"), record_payload(r),
                     config_.qos, false, {id, r.seq})) {
            d.outstanding.erase(r.seq);
            d.sent = before;
            return false;
        }
        tokens_ -= 1;
        outbox_.count(&UplinkCounters::published);
    }
    return true;
}

// Each meter's waiting records as one batch once it is due: `batch_ms`
// after its first record was stored, or once `batch_records` wait. What
// waited for the connection (an outage, a restart) goes at once.
// The meters left to do are those due and held back (window, rate).
void MqttDelivery::send_batches(bool flush) {
    std::set<int> again;
    const auto now = Clock::now();
    for (auto& [id, d] : state_) {
        if (d.committed <= d.sent) {
            d.due = {};
            continue;
        }
        const bool at_once = flush || d.sent < d.behind;
        const bool full = d.committed - d.sent >= config_.batch_records;
        if (!full && !at_once && d.due != Clock::time_point{} && now < d.due) continue;
        if (inflight_.size() >= kWindow || tokens_ <= 0)
            again.insert(id);
        else
            send_batch(id, d, flush, again);
    }
    todo_.swap(again);
}

// The meter's waiting rows, once they are due; the first read of them
// starts their time.
void MqttDelivery::send_batch(int id, Device& d, bool flush, std::set<int>& again) {
    std::vector<StoredRecord> rows;
    const bool memory = from_memory(id, config_.batch_records, rows);
    try {
        if (!memory) rows = log_->after(id, d.sent, config_.batch_records);
    } catch (const HistoryError&) {
        again.insert(id);
        read_again_ = Clock::now() + kReadAgain;
        return;
    }
    while (!rows.empty() && rows.back().seq > d.committed) rows.pop_back();
    const auto now = Clock::now();
    if (rows.empty()) {  // none left to read: looked for again in a while
        d.due = now + std::chrono::milliseconds(config_.batch_ms);
        d.behind = d.sent;
        return;
    }
    if (d.due == Clock::time_point{}) {
        const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        d.due = now + batch_wait(rows.front().stored_ms, wall, config_.batch_ms);
    }
    const bool full = rows.size() >= static_cast<size_t>(config_.batch_records);
    if (!full && !flush && d.sent >= d.behind && now < d.due) return;
    if (!publish_batch(id, d, rows)) again.insert(id);
}

// One message of the rows (a record message each should no batch hold
// them); false when the session took none.
bool MqttDelivery::publish_batch(int id, Device& d, const std::vector<StoredRecord>& rows) {
    std::string payload, why;
    size_t taken = 0;
    if (!batch_payload(id, rows, payload, taken, why)) return publish_rows(id, d, rows);
    const int64_t first = rows.front().seq, last = rows[taken - 1].seq;
    const int64_t before = d.sent;
    d.sent = last;
    d.outstanding.insert(first);
    if (!publish(device_topic(config_.topic_prefix, id, "records"), payload, config_.qos, false,
                 {id, first, taken})) {
        d.outstanding.erase(first);
        d.sent = before;
        return false;
    }
    d.due = {};  // the next waiting record starts the next batch's time
    tokens_ -= static_cast<double>(taken);
    outbox_.count(&UplinkCounters::published, taken);
    return true;
}

bool MqttDelivery::holding() const {
    if (config_.records != RecordForm::Batch || !log_) return false;
    for (const auto& [id, d] : state_)
        if (d.committed > d.sent) return true;
    return false;
}

// Marks go to the history in one transaction, at most every kPersistEvery
// or kPersistRecords while records flow (and at every drop and at the end).
void MqttDelivery::persist(bool now) {
    if (!log_) return;
    const auto t = Clock::now();
    if (!now && t < next_persist_ && unpersisted_ < kPersistRecords) return;
    next_persist_ = t + kPersistEvery;
    unpersisted_ = 0;
    std::map<int, int64_t> marks;
    for (const auto& [id, d] : state_)
        if (d.dirty) marks[id] = d.delivered;
    if (marks.empty()) return;
    try {
        log_->set_delivered(uplink_, marks);
        for (auto& [id, d] : state_) d.dirty = false;
    } catch (const HistoryError&) {
        // The rows stay undelivered in the history; marked again later.
    }
}

Clock::time_point MqttDelivery::deadline() const {
    auto next = Clock::time_point::max();
    if (!log_) return waiting_.empty() ? next : next_open_;
    for (const auto& [id, d] : state_) {
        if (d.dirty)
            next = std::min(next, unpersisted_ >= kPersistRecords ? Clock::now() : next_persist_);
        // A batch falls due.
        if (config_.records == RecordForm::Batch && d.committed > d.sent &&
            d.due != Clock::time_point{})
            next = std::min(next, d.due);
    }
    if (!todo_.empty() && inflight_.size() < kWindow) {
        const double missing = std::max(0.0, 1.0 - tokens_) / config_.rate;
        const auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(missing));
        next = std::min(next, std::max(when, read_again_));
    }
    return next;
}

uint64_t MqttDelivery::backlog() const {
    uint64_t n = 0;
    if (!log_) return n;
    try {
        for (const auto& [id, d] : state_) {
            const int64_t newest = log_->newest_seq(id);
            if (newest > d.delivered) n += static_cast<uint64_t>(newest - d.delivered);
        }
    } catch (const HistoryError&) {
    }
    return n;
}

}  // namespace kovrin::gw
