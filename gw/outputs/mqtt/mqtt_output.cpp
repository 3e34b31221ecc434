#include "gw/outputs/mqtt/mqtt_output.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gw/core/events/json_line.h"
#include "gw/store/history_store.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kPlainLimit = 10000;  // messages kept while the broker is away
constexpr size_t kWindow = 100;        // stored records awaiting an acknowledgement
constexpr int kBatch = 50;             // rows read from the history at a time
constexpr int kKeepAliveS = 30;
const auto kLoopSlice = std::chrono::milliseconds(20);
const auto kFirstBackoff = std::chrono::milliseconds(250);
const auto kLastBackoff = std::chrono::milliseconds(1000);
const auto kConnectWait = std::chrono::seconds(10);
// What is in flight is delivered within the run's grace for its outputs;
// the rest waits in the history for the next run.
const auto kFinishWait = std::chrono::milliseconds(1500);
const auto kPersistEvery = std::chrono::seconds(1);

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

std::string reason(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}
}  // namespace

std::string MqttOutput::uplink_name(const MqttConfig& c) {
    return "mqtt " + c.host + ":" + std::to_string(c.port) + " " + c.topic_prefix;
}

MqttOutput::MqttOutput(const MqttConfig& config, const DiscoverySite& site, std::string password,
                       const std::vector<MeterInfo>& meters, const std::string& history,
                       EventBus& bus, WriteHandler writes)
    : config_(config),
      site_(site),
      password_(std::move(password)),
      uplink_(uplink_name(config)),
      bus_(bus),
      writes_(std::move(writes)) {
    init_library();
    for (const auto& m : meters) devices_.push_back(m.device_id);
    std::vector<std::string> announced;
    if (config_.discovery) {
        std::vector<MqttMessage> configs{gateway_discovery(config_, site_)};
        for (const auto& m : meters)
            for (auto& msg :
                 discovery_messages(config_, site_, m.device_id, m.signals, m.name, m.location))
                configs.push_back(std::move(msg));
        for (auto& msg : configs) {
            announced.push_back(msg.topic);
            retain(msg.topic, std::move(msg.payload));
        }
    }
    if (!history.empty()) {
        store_ = open_delivery_log(history);
        store_->track_uplink(uplink_, devices_);
        for (int d : devices_) {
            state_[d].delivered = state_[d].sent = store_->delivered(uplink_, d);
            committed_[d] = store_->newest_seq(d);
            todo_.insert(d);
        }
        // Entities of meters no longer configured: an empty retained config
        // removes them.
        std::sort(announced.begin(), announced.end());
        for (const auto& topic : store_->announced(uplink_))
            if (!std::binary_search(announced.begin(), announced.end(), topic)) {
                retain(topic, "");
                once_.insert(topic);
            }
        store_->set_announced(uplink_, announced);
    }
    thread_ = std::thread([this] { run(); });
}

MqttOutput::~MqttOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MqttOutput::retain(const std::string& topic, std::string payload) {
    retained_[topic] = std::move(payload);
    if (dirty_set_.insert(topic).second) dirty_.push_back(topic);
}

void MqttOutput::on_event(const Event& e) {
    if (e.is<UplinkBody>() || in_event_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = false;  // until the network thread has seen this too
        switch (e.kind()) {
            case EventKind::Values:
                retain(device_topic(config_.topic_prefix, e.device_id, "state"),
                       state_payload(std::get<ValuesBody>(e.body).values, e.ts));
                break;
            case EventKind::Status:
                retain(device_topic(config_.topic_prefix, e.device_id, "availability"),
                       status_online(std::get<StatusBody>(e.body).status) ? "online" : "offline");
                break;
            case EventKind::Alarm: {
                const auto& alarm = std::get<AlarmBody>(e.body);
                retain(device_topic(config_.topic_prefix, e.device_id, "alarm/" + alarm.signal_id),
                       alarm_payload(alarm, e.ts));
                break;
            }
            case EventKind::Threshold: {
                // A signal that has not fired yet is said inactive once, so
                // that it reads off rather than unknown.
                const auto& t = std::get<ThresholdBody>(e.body);
                if (!e.reloaded && !t.active) {
                    const std::string topic =
                        device_topic(config_.topic_prefix, e.device_id, "alarm/" + t.signal_id);
                    if (!retained_.count(topic))
                        retain(topic, alarm_payload({t.signal_id, t.text, t.value, false}, e.ts));
                }
                break;
            }
            case EventKind::Stored:
                // Rows are sent once the history has committed them.
                if (store_ && committed_.count(e.device_id)) {
                    new_rows_.insert(e.device_id);
                    committed_[e.device_id] =
                        std::max(committed_[e.device_id], std::get<StoredBody>(e.body).seq);
                }
                break;
            case EventKind::History:
                if (e.reloaded || store_) break;
                {
                    StoredRecord r;
                    r.device_id = e.device_id;
                    r.seq = ++memory_seq_[e.device_id];
                    r.stored_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      e.ts.time_since_epoch())
                                      .count();
                    r.bytes = std::get<HistoryBody>(e.body).bytes;
                    if (plain_.size() >= kPlainLimit) {
                        plain_.pop_front();
                        ++counters_.dropped;
                    }
                    plain_.push_back({device_topic(config_.topic_prefix, e.device_id, "record"),
                                      record_payload(r), false});
                    ++counters_.backlog;
                }
                break;
            default:
                break;
        }
    }
    // The uplink's counters go with the meters' (every minute and at the end).
    if (e.is<CountersBody>() && !devices_.empty() && e.device_id == devices_.front())
        emit("counters", "");
    wake_.notify_all();
    flush_events();
}

// Events of the network thread reach the bus from here, on a thread that
// already holds the bus, so the network thread never waits on it.
void MqttOutput::flush_events() {
    std::vector<Event> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out.swap(events_);
    }
    if (out.empty()) return;
    in_event_ = true;
    for (const Event& e : out) bus_.publish(e);
    in_event_ = false;
}

void MqttOutput::emit(const std::string& state, const std::string& detail) {
    const uint64_t left = backlog();
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_) counters_.backlog = left;
    events_.emplace_back(0, UplinkBody{state, detail, counters_});
}

uint64_t MqttOutput::backlog() const {
    if (!store_) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counters_.backlog;
    }
    uint64_t n = 0;
    try {
        for (const auto& [d, s] : state_) {
            const int64_t newest = store_->newest_seq(d);
            if (newest > s.delivered) n += static_cast<uint64_t>(newest - s.delivered);
        }
    } catch (const HistoryError&) {
    }
    return n;
}

void MqttOutput::finish() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        finishing_ = true;
        wake_.notify_all();
        wake_.wait_for(lock, kFinishWait, [this] { return idle_ || down_; });
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    emit("stopped", "");
    flush_events();
}

bool MqttOutput::publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain_it, Inflight what) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain_it);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    if (qos > 0 || what.seq > 0) inflight_[mid] = what;
    if (qos == 0) acknowledged(mid);
    return true;
}

void MqttOutput::acknowledged(int mid) {
    auto it = inflight_.find(mid);
    if (it == inflight_.end()) return;
    const Inflight what = it->second;
    inflight_.erase(it);
    if (what.seq == 0) return;
    if (!store_) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.delivered;
        if (counters_.backlog) --counters_.backlog;
        return;
    }
    Device& d = state_[what.device_id];
    d.outstanding.erase(what.seq);
    const int64_t upto = d.outstanding.empty() ? d.sent : *d.outstanding.begin() - 1;
    if (upto > d.delivered) {
        d.delivered = upto;
        d.dirty = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.delivered;
}

// Marks go to the history in one transaction, at most every kPersistEvery
// while records flow (and at every drop and at the end).
void MqttOutput::persist_deliveries(bool now) {
    if (!store_) return;
    const auto t = Clock::now();
    if (!now && t < next_persist_) return;
    next_persist_ = t + kPersistEvery;
    std::map<int, int64_t> marks;
    for (const auto& [id, d] : state_)
        if (d.dirty) marks[id] = d.delivered;
    if (marks.empty()) return;
    try {
        store_->set_delivered(uplink_, marks);
        for (auto& [id, d] : state_) d.dirty = false;
    } catch (const HistoryError&) {
        // The rows stay undelivered in the history; marked again later.
    }
}

void MqttOutput::on_connect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttOutput*>(self);
    if (rc == 0) {
        me->connected_ = true;
    } else {
        me->refused_ = rc;
    }
    me->connecting_ = false;
}

void MqttOutput::on_disconnect(mosquitto*, void* self, int) {
    static_cast<MqttOutput*>(self)->connected_ = false;
}

void MqttOutput::on_publish(mosquitto*, void* self, int mid) {
    static_cast<MqttOutput*>(self)->acknowledged(mid);
}

void MqttOutput::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    if (m) static_cast<MqttOutput*>(self)->message(*m);
}

void MqttOutput::message(const mosquitto_message& m) {
    const std::string body = m.payload ? std::string(static_cast<const char*>(m.payload),
                                                     static_cast<size_t>(m.payloadlen))
                                       : std::string();
    SetRequest request;
    if (!m.topic || !read_set_request(config_.topic_prefix, m.topic, body, m.retain, request))
        return;
    const std::string result_topic = std::string(m.topic) + "/result";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.requests;
    }
    // Exactly one result per request: written, or refused with the reason.
    auto answer = [this, result_topic, request](const std::string& result) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (plain_.size() >= kPlainLimit) {
                plain_.pop_front();
                ++counters_.dropped;
            }
            plain_.push_back({result_topic, write_result_payload(request, result), false});
        }
        wake_.notify_all();
    };
    if (!request.refusal.empty()) return answer(request.refusal);
    if (!config_.writes) return answer("refused: writes are off");
    writes_(request.device_id, request.reg, request.value, answer);
}

bool MqttOutput::connect_once() {
    if (mosq_) mosquitto_destroy(mosq_);
    // A client of its own per connection: nothing of a lost connection is
    // sent again behind the history's back.
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (!mosq_) return false;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_, 0);
    mosquitto_connect_callback_set(mosq_, &MqttOutput::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttOutput::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttOutput::on_publish);
    mosquitto_message_callback_set(mosq_, &MqttOutput::on_message);
    if (!config_.username.empty())
        mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                  password_.empty() ? nullptr : password_.c_str());
    const std::string status = status_topic(config_.topic_prefix);
    mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
    if (config_.tls) {
        const int rc = mosquitto_tls_set(
            mosq_, config_.ca_file.empty() ? nullptr : config_.ca_file.c_str(),
            config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            emit("unreachable", "TLS: " + reason(rc));
            return false;
        }
    }
    connected_ = false;
    refused_ = 0;
    const int rc = mosquitto_connect(mosq_, config_.host.c_str(), config_.port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        emit("unreachable", config_.host + ":" + std::to_string(config_.port) + ": " + reason(rc));
        return false;
    }
    connecting_ = true;
    return true;
}

void MqttOutput::disconnect() {
    connected_ = connecting_ = announced_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        down_ = true;
        idle_ = false;
    }
    wake_.notify_all();
    inflight_.clear();
    for (auto& [id, d] : state_) {
        d.outstanding.clear();
        d.sent = d.delivered;
        todo_.insert(id);
    }
    tokens_ = 0;
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
}

// Retained topics newest payload first in the order they changed, then
// messages that are not retained.
void MqttOutput::publish_pending() {
    std::vector<MqttMessage> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& topic : dirty_) {
            out.push_back({topic, retained_[topic], true});
            if (once_.erase(topic)) retained_.erase(topic);
        }
        dirty_.clear();
        dirty_set_.clear();
        while (!plain_.empty()) {
            out.push_back(std::move(plain_.front()));
            plain_.pop_front();
        }
    }
    for (const auto& m : out) {
        const bool record = !m.retain && m.topic.size() > 7 &&
                            m.topic.compare(m.topic.size() - 7, 7, "/record") == 0;
        const bool result = !m.retain && m.topic.size() > 7 &&
                            m.topic.compare(m.topic.size() - 7, 7, "/result") == 0;
        if (record || result) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++(record ? counters_.published : counters_.answered);
        }
        publish(m.topic, m.payload, record ? config_.qos : (m.retain ? 1 : config_.qos), m.retain,
                {0, record ? 1 : 0});
    }
}

void MqttOutput::publish_records() {
    if (!store_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        todo_.insert(new_rows_.begin(), new_rows_.end());
        new_rows_.clear();
    }
    std::set<int> again;
    for (int id : todo_) {
        const size_t room = kWindow > inflight_.size() ? kWindow - inflight_.size() : 0;
        const int n = static_cast<int>(std::min<double>({double(room), tokens_, double(kBatch)}));
        if (n <= 0) {
            again.insert(id);
            continue;
        }
        Device& d = state_[id];
        std::vector<StoredRecord> rows;
        int64_t upto = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            upto = committed_[id];
        }
        try {
            rows = store_->after(id, d.sent, n);
        } catch (const HistoryError&) {
            again.insert(id);
            continue;
        }
        const size_t read = rows.size();
        while (!rows.empty() && rows.back().seq > upto) rows.pop_back();
        for (const auto& r : rows) {
            const int64_t before = d.sent;
            d.sent = r.seq;
            d.outstanding.insert(r.seq);
            if (!publish(device_topic(config_.topic_prefix, id, "record"), record_payload(r),
                         config_.qos, false, {id, r.seq})) {
                d.outstanding.erase(r.seq);
                d.sent = before;
                break;
            }
            tokens_ -= 1;
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.published;
        }
        if (static_cast<int>(read) == n) again.insert(id);
    }
    todo_.swap(again);
}

bool MqttOutput::drained() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ =
        inflight_.empty() && todo_.empty() && dirty_.empty() && plain_.empty() && new_rows_.empty();
    return idle_;
}

void MqttOutput::run() {
    Backoff backoff(kFirstBackoff, kLastBackoff, static_cast<uint32_t>(getpid()));
    Session session;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) break;
            if (!connected_ && !connecting_ && Clock::now() < session.next_try) {
                wake_.wait_until(lock, session.next_try, [this] { return stop_; });
                continue;
            }
        }
        if (!connected_ && !connecting_) {
            if (connect_once())
                session.connect_started = Clock::now();
            else
                retry_later(session, backoff);
            continue;
        }
        const int rc = mosquitto_loop(mosq_, static_cast<int>(kLoopSlice.count()), 1);
        if (!connection_holds(rc, session)) {
            retry_later(session, backoff);
            continue;
        }
        if (!connected_) continue;
        if (!announced_) {
            backoff.reset();
            announce(session);
        }
        serve(session);
    }
    leave();
}

void MqttOutput::retry_later(Session& session, Backoff& backoff) {
    disconnect();
    session.next_try = Clock::now() + backoff.next();
}

// False when the connection was refused, never answered or went away (said
// in an event); the caller then tries again later.
bool MqttOutput::connection_holds(int rc, const Session& session) {
    if (refused_) {
        std::string why = mosquitto_connack_string(refused_);
        if (refused_ == 4 || refused_ == 5) why += " (check \"username\" and \"password_file\")";
        emit("refused", why);
        return false;
    }
    if (connecting_ && Clock::now() - session.connect_started > kConnectWait) {
        emit("unreachable", "no answer to the connection request");
        return false;
    }
    if (rc == MOSQ_ERR_SUCCESS && (connected_ || connecting_)) return true;
    const bool was = announced_;
    persist_deliveries(true);
    disconnect();
    if (!was) {
        emit("unreachable", config_.host + ":" + std::to_string(config_.port) + ": " + reason(rc));
    } else {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.drops;
        }
        emit("dropped", reason(rc));
    }
    return false;
}

// Just connected: say so, announce everything retained again, listen for
// writes.
void MqttOutput::announce(Session& session) {
    announced_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.connects;
        down_ = false;
        for (const auto& [topic, payload] : retained_)
            if (dirty_set_.insert(topic).second) dirty_.push_back(topic);
    }
    publish(status_topic(config_.topic_prefix), "online", 1, true, {0, 0});
    const std::string set = config_.topic_prefix + "/+/set/+";
    mosquitto_subscribe(mosq_, nullptr, set.c_str(), 1);
    catching_up_ = backlog() > 0;
    session.catch_up_started = Clock::now();
    emit("connected", config_.host + ":" + std::to_string(config_.port));
    tokens_ = 1;
    session.last_tick = Clock::now();
}

// One turn on a connection: what is pending goes out within the rate.
void MqttOutput::serve(Session& session) {
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - session.last_tick).count();
    session.last_tick = now;
    tokens_ = std::min(tokens_ + dt * config_.rate, std::max(1.0, config_.rate / 10.0));
    publish_pending();
    publish_records();
    persist_deliveries(false);
    const bool idle = drained();
    if (catching_up_ && idle) {
        catching_up_ = false;
        char took[32];
        std::snprintf(
            took, sizeof took, "%.1f s",
            std::chrono::duration<double>(Clock::now() - session.catch_up_started).count());
        emit("caught_up", took);
    }
    if (idle && finishing_) wake_.notify_all();
}

void MqttOutput::leave() {
    // Leaving: say so, then go.
    if (mosq_ && connected_) {
        publish(status_topic(config_.topic_prefix), "offline", 1, true, {0, 0});
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (!inflight_.empty() && Clock::now() < until &&
               mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS) {
        }
        persist_deliveries(true);
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 20, 1);
    }
    persist_deliveries(true);
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

}  // namespace kovrin::gw
