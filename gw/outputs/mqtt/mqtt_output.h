// The MQTT uplink. The output's thread hands it copies (write never waits
// on the network); a network thread of its own connects, reconnects with
// back-off and publishes. Stored records go out from the history, oldest first, and count
// as delivered once the broker acknowledged them.
//
// Its parts, each an uplink's own (nothing is shared between two uplinks):
//   MqttOutbox    what the output's thread hands the network thread (both)
//   MqttSession   the connection, its will and back-off (network thread)
//   MqttDelivery  what is in flight, records from the history, their marks
//                 (network thread)
//   MqttResend    records asked for again (network thread)
// and, in this file, which event becomes which topic, the set/ requests and
// the network thread's turn.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gw/core/events/event.h"
#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/outputs/mqtt/mqtt_delivery.h"
#include "gw/outputs/mqtt/mqtt_outbox.h"
#include "gw/outputs/mqtt/mqtt_resend.h"
#include "gw/outputs/mqtt/mqtt_session.h"
#include "gw/outputs/mqtt/mqtt_topics.h"

namespace kovrin::gw {

class MqttOutput : public Output, private MqttSession::Listener {
public:
    struct MeterInfo {
        int device_id = 0;
        std::string name;                  // may be empty
        std::string location;              // may be empty
        std::vector<std::string> signals;  // configured alarm signals
        int round_ms = 0;                  // its line's round, as estimated
    };
    // Carries out a write of `value` to register `reg` and calls `done`
    // with its outcome, from whatever thread performed it.
    using WriteHandler = std::function<void(int device_id, int reg, int value,
                                            std::function<void(const std::string&)> done)>;

    // `history`: the history's file (records are sent from it), or empty
    // (records are sent from memory, best effort). `password` is used for
    // the connection only. Starts the network thread.
    MqttOutput(const MqttConfig& config, const DiscoverySite& site, std::string password,
               const std::vector<MeterInfo>& meters, const std::string& history, EventBus& bus,
               WriteHandler writes);
    ~MqttOutput() override;
    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    OutputOptions options() const {
        return OutputOptions(config_.name == "mqtt" ? "mqtt" : "mqtt " + config_.name);
    }
    void write(const std::vector<Event>& batch) override;
    // Waits a little for the backlog to go out, says offline and disconnects.
    void finish() override;

    // Name under which deliveries are kept in the history: the uplink's
    // name, broker and prefix ("mqtt host:port prefix" for the single one).
    static std::string uplink_name(const MqttConfig& config);

private:
    // The output's thread.
    bool carries(EventKind kind) const;
    void take(const Event& e);
    void announce_discovery(const std::vector<MeterInfo>& meters);
    void follow_round(const Event& e);
    bool discovers() const;
    void flush_events();

    // The network thread.
    void run();
    std::chrono::steady_clock::time_point next_turn() const;
    void lost();
    void announce();
    void serve(std::chrono::steady_clock::time_point& last_turn);
    void publish_pending();
    void leave();
    void emit(const std::string& state, const std::string& detail);
    void acknowledged(int mid) override;
    void received(const mosquitto_message& m) override;
    void set_request(const std::string& topic, const std::string& body, bool retained);

    const MqttConfig config_;
    const DiscoverySite site_;
    const std::vector<int> devices_;
    EventBus& bus_;
    const WriteHandler writes_;
    MqttOutbox outbox_;
    MqttSession session_;
    MqttDelivery delivery_;
    MqttResend resend_;
    // The output thread's.
    std::vector<MeterInfo> meters_;      // each round_ms the longest seen
    bool in_event_ = false;              // publishing the uplink's events
    std::map<int, int64_t> memory_seq_;  // records without a history, per meter
    // The network thread's: since when it catches up, while it does.
    std::chrono::steady_clock::time_point catch_up_started_;
    bool catching_up_ = false;
    std::thread thread_;
};

}  // namespace kovrin::gw
