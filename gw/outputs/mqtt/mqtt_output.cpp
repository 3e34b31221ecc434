#include "gw/outputs/mqtt/mqtt_output.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "gw/store/history_store.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

// What is in flight is delivered within the run's grace for its outputs;
// the rest waits in the history for the next run.
const auto kFinishWait = std::chrono::milliseconds(1500);
const auto kLeaveWait = std::chrono::seconds(1);

std::vector<int> device_ids(const std::vector<MqttOutput::MeterInfo>& meters, bool records = true) {
    if (!records) return {};
    std::vector<int> ids;
    for (const auto& m : meters) ids.push_back(m.device_id);
    return ids;
}
}  // namespace

std::string MqttOutput::uplink_name(const MqttConfig& c) {
    return c.name + " " + c.host + ":" + std::to_string(c.port) + " " + c.topic_prefix;
}

MqttOutput::MqttOutput(const MqttConfig& config, const DiscoverySite& site, std::string password,
                       const std::vector<MeterInfo>& meters, const std::string& history,
                       EventBus& bus, WriteHandler writes)
    : config_(config),
      site_(site),
      devices_(device_ids(meters)),
      bus_(bus),
      writes_(std::move(writes)),
      outbox_(!history.empty(), config_.name),
      session_(config_, std::move(password), *this, static_cast<uint32_t>(getpid())),
      delivery_(config_, history, uplink_name(config),
                device_ids(meters, config_.publishes(MqttTopic::Records)), session_, outbox_),
      resend_(config_, history, device_ids(meters, config_.publishes(MqttTopic::Records)), session_,
              outbox_) {
    if (!delivery_.waiting().empty())
        bus_.publish(Event(0, WarningBody{config_.name + ": " + delivery_.waiting() +
                                          "; records wait in it and are sent once it can be "
                                          "read (tried every 5 s)"}));
    meters_ = meters;
    announce_discovery(meters);
    thread_ = std::thread([this] { run(); });
}

MqttOutput::~MqttOutput() {
    outbox_.stop();
    if (thread_.joinable()) thread_.join();
}

bool MqttOutput::discovers() const {
    return config_.discovery && config_.publishes(MqttTopic::Discovery);
}

// Every discovery config, retained; with a history, an empty one for each
// entity of meters no longer configured, which removes them.
void MqttOutput::announce_discovery(const std::vector<MeterInfo>& meters) {
    std::vector<std::string> announced;
    if (discovers()) {
        std::vector<MqttMessage> configs{gateway_discovery(config_, site_)};
        for (const auto& m : meters)
            for (auto& msg : discovery_messages(config_, site_, m.device_id, m.signals, m.name,
                                                m.location, m.round_ms))
                configs.push_back(std::move(msg));
        for (auto& msg : configs) {
            announced.push_back(msg.topic);
            outbox_.retain(msg.topic, std::move(msg.payload), true);
        }
    }
    for (const auto& topic : delivery_.replace_announced(std::move(announced)))
        outbox_.clear_once(topic);
}

// A line whose measured round (its busy share of the interval) outgrew the
// one its sensors' expiry was announced with: announced again, with the
// longer round, so that no entity expires between two states.
void MqttOutput::follow_round(const Event& e) {
    const auto* c = e.as<CountersBody>();
    if (!c || !discovers()) return;
    const double measured = c->bus_load * site_.interval_ms;
    for (MeterInfo& m : meters_) {
        if (m.device_id != e.device_id || measured > 2e9) continue;
        const int round = static_cast<int>(measured);
        if (state_expiry_seconds(site_.interval_ms, round) <=
            state_expiry_seconds(site_.interval_ms, m.round_ms))
            return;
        m.round_ms = round;
        for (auto& msg : discovery_messages(config_, site_, m.device_id, m.signals, m.name,
                                            m.location, m.round_ms))
            outbox_.retain(msg.topic, std::move(msg.payload), true);
    }
}

void MqttOutput::write(const std::vector<Event>& batch) {
    if (in_event_) return;
    outbox_.busy();  // until the network thread has seen this too
    for (const Event& e : batch) {
        if (e.is<UplinkBody>()) continue;
        take(e);
        follow_round(e);
        // The uplink's counters go with the meters' (every minute and at the end).
        if (e.is<CountersBody>() && !devices_.empty() && e.device_id == devices_.front())
            outbox_.event("counters", "", nullptr);
    }
    flush_events();
}

// Whether this uplink carries the topic an event goes to.
bool MqttOutput::carries(EventKind kind) const {
    const struct {
        EventKind kind;
        MqttTopic topic;
    } kTopicOf[] = {
        {EventKind::Values, MqttTopic::State},   {EventKind::Status, MqttTopic::Availability},
        {EventKind::Alarm, MqttTopic::Alarms},   {EventKind::Threshold, MqttTopic::Alarms},
        {EventKind::Stored, MqttTopic::Records}, {EventKind::History, MqttTopic::Records},
    };
    for (const auto& row : kTopicOf)
        if (row.kind == kind) return config_.publishes(row.topic);
    return false;
}

void MqttOutput::take(const Event& e) {
    if (!carries(e.kind())) return;
    const std::string& prefix = config_.topic_prefix;
    switch (e.kind()) {
        case EventKind::Values: {
            const std::string topic = device_topic(prefix, e.device_id, "state");
            std::string payload = state_payload(std::get<ValuesBody>(e.body).values, e.ts);
            if (config_.state_interval_ms == 0) return outbox_.retain(topic, std::move(payload));
            return outbox_.retain_thinned(topic, std::move(payload),
                                          std::chrono::milliseconds(config_.state_interval_ms));
        }
        case EventKind::Status:
            return outbox_.retain(
                device_topic(prefix, e.device_id, "availability"),
                meter_online(std::get<StatusBody>(e.body)) ? "online" : "offline");
        case EventKind::Alarm: {
            const auto& alarm = std::get<AlarmBody>(e.body);
            return outbox_.retain(device_topic(prefix, e.device_id, "alarm/" + alarm.signal_id),
                                  alarm_payload(alarm, e.ts));
        }
        case EventKind::Threshold: {
            // A signal that has not fired yet is said inactive once, so that
            // it reads off rather than unknown.
            const auto& t = std::get<ThresholdBody>(e.body);
            if (e.reloaded || t.active) return;
            const std::string topic = device_topic(prefix, e.device_id, "alarm/" + t.signal_id);
            if (!outbox_.retains(topic))
                outbox_.retain(topic, alarm_payload({t.signal_id, t.text, t.value, false}, e.ts));
            return;
        }
        case EventKind::Stored:
            // Rows are sent once the history has committed them.
            return outbox_.stored(e.device_id, std::get<StoredBody>(e.body).seq,
                                  std::get<StoredBody>(e.body).first,
                                  std::get<StoredBody>(e.body).rows);
        case EventKind::History: {
            if (e.reloaded || outbox_.from_history()) return;
            StoredRecord r;
            r.device_id = e.device_id;
            r.seq = ++memory_seq_[e.device_id];
            r.stored_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(e.ts.time_since_epoch())
                    .count();
            r.bytes = std::get<HistoryBody>(e.body).bytes;
            return outbox_.send(
                {{device_topic(prefix, e.device_id, "record"), record_payload(r), false}, true});
        }
        default:
            return;
    }
}

// Events of the network thread reach the bus from here, on a thread that
// already holds the bus, so the network thread never waits on it.
void MqttOutput::flush_events() {
    const std::vector<Event> out = outbox_.take_events();
    if (out.empty()) return;
    in_event_ = true;
    for (const Event& e : out) bus_.publish(e);
    in_event_ = false;
}

void MqttOutput::finish() {
    outbox_.finish(kFinishWait);
    if (thread_.joinable()) thread_.join();
    const uint64_t left = delivery_.backlog();
    outbox_.event("stopped", "", &left);
    flush_events();
}

// Between attempts the thread waits on the outbox; on a connection it
// sleeps in the session until traffic, new work or a deadline.
void MqttOutput::run() {
    auto last_turn = Clock::now();
    while (outbox_.wait_turn(session_.next_try())) {
        outbox_.woken();
        switch (session_.step()) {
            case MqttSession::Step::Lost:
                lost();
                break;
            case MqttSession::Step::Opened:
                announce();
                last_turn = Clock::now();
                serve(last_turn);
                break;
            case MqttSession::Step::Up:
                serve(last_turn);
                break;
            default:
                break;
        }
        if (session_.next_try() == Clock::time_point::min())
            session_.wait(outbox_.wake_fd(), next_turn());
    }
    leave();
}

// When the uplink has something to do of its own accord (the session adds
// its keep-alive and the wait for the broker's answer).
Clock::time_point MqttOutput::next_turn() const {
    if (!session_.up()) return Clock::time_point::max();
    return std::min({delivery_.deadline(), resend_.deadline(), outbox_.due()});
}

// The connection was refused, never answered or went away (said in an
// event); the session tries again after its back-off.
void MqttOutput::lost() {
    delivery_.persist(true);
    delivery_.lost();
    resend_.lost();
    outbox_.up(false);
    const MqttSession::Loss& loss = session_.loss();
    if (loss.state.empty()) return;
    if (loss.state == "dropped") outbox_.count(&UplinkCounters::drops);
    emit(loss.state, loss.detail);
}

// Just connected: say so, announce everything retained again, listen for
// writes.
void MqttOutput::announce() {
    outbox_.up(true);
    if (config_.publishes(MqttTopic::Status))
        delivery_.publish(status_topic(config_.topic_prefix), "online", 1, true, {});
    if (config_.publishes(MqttTopic::Writes))
        session_.subscribe(config_.topic_prefix + "/+/set/+", 1);
    if (resend_.listens()) session_.subscribe(resend_.pattern(), 1);
    catching_up_ = delivery_.backlog() > 0;
    catch_up_started_ = Clock::now();
    emit("connected", config_.host + ":" + std::to_string(config_.port) +
                          (session_.fell_back() ? " (MQTT 3.1.1)" : ""));
    delivery_.start();
}

// One turn on a connection: what is pending goes out within the rate.
void MqttOutput::serve(Clock::time_point& last_turn) {
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last_turn).count();
    last_turn = now;
    publish_pending();
    delivery_.send_records(dt, outbox_.finishing());
    resend_.send(dt);
    delivery_.persist(false);
    const bool idle = outbox_.settle(delivery_.idle(), delivery_.holding());
    if (catching_up_ && idle) {
        catching_up_ = false;
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s",
                      std::chrono::duration<double>(Clock::now() - catch_up_started_).count());
        emit("caught_up", took);
    }
}

// Retained topics newest payload first in the order they changed, then
// messages that are not retained.
void MqttOutput::publish_pending() {
    for (const auto& [m, record] : outbox_.take()) {
        if (record)
            outbox_.count(&UplinkCounters::published);
        else if (!m.retain)
            outbox_.count(&UplinkCounters::answered);
        delivery_.publish(m.topic, m.payload, m.retain && !record ? 1 : config_.qos, m.retain,
                          {0, record ? 1 : 0});
    }
}

void MqttOutput::leave() {
    // Leaving: say so, then go.
    resend_.stop();
    if (session_.up()) {
        publish_pending();
        if (config_.publishes(MqttTopic::Status))
            delivery_.publish(status_topic(config_.topic_prefix), "offline", 1, true, {});
        const auto until = Clock::now() + kLeaveWait;
        while (delivery_.in_flight() && Clock::now() < until && session_.loop(until)) {
        }
        delivery_.persist(true);
    }
    session_.close();
    delivery_.persist(true);
}

void MqttOutput::emit(const std::string& state, const std::string& detail) {
    const uint64_t left = delivery_.backlog();
    outbox_.event(state, detail, &left);
}

void MqttOutput::acknowledged(int mid) {
    delivery_.acknowledged(mid);
    resend_.acknowledged(mid);
}

void MqttOutput::received(const mosquitto_message& m) {
    if (!m.topic) return;
    const std::string body = m.payload ? std::string(static_cast<const char*>(m.payload),
                                                     static_cast<size_t>(m.payloadlen))
                                       : std::string();
    ResendRequest resend;
    if (read_resend_request(config_.topic_prefix, m.topic, body, m.retain, resend))
        return resend_.request(resend);
    set_request(m.topic, body, m.retain);
}

void MqttOutput::set_request(const std::string& topic, const std::string& body, bool retained) {
    SetRequest request;
    if (!read_set_request(config_.topic_prefix, topic, body, retained, request)) return;
    const std::string result_topic = topic + "/result";
    outbox_.count(&UplinkCounters::requests);
    // Exactly one result per request: written, or refused with the reason.
    auto answer = [this, result_topic, request](const std::string& result) {
        outbox_.send({{result_topic, write_result_payload(request, result), false}, false});
    };
    if (!request.refusal.empty()) return answer(request.refusal);
    if (!config_.writes || !config_.publishes(MqttTopic::Writes))
        return answer("refused: writes are off");
    writes_(request.device_id, request.reg, request.value, answer);
}

}  // namespace kovrin::gw
