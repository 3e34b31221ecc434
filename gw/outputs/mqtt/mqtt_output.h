// The MQTT uplink. Its queue's thread only hands it copies (on_event never
// waits on the network); one thread of its own connects, reconnects with
// back-off and publishes. Stored records go out from the history, oldest
// first, and count as delivered once the broker acknowledged them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gw/core/events/event.h"
#include "gw/core/line/backoff.h"
#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/outputs/mqtt/mqtt_topics.h"

struct mosquitto;
struct mosquitto_message;

namespace kovrin::gw {

class DeliveryLog;

class MqttOutput : public Output {
public:
    struct MeterInfo {
        int device_id = 0;
        std::string name;                  // may be empty
        std::string location;              // may be empty
        std::vector<std::string> signals;  // configured alarm signals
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

    void on_event(const Event& e) override;
    std::string name() const override { return "mqtt"; }
    // Waits a little for the backlog to go out, says offline and disconnects.
    void finish() override;

    // Name under which deliveries are kept in the history.
    static std::string uplink_name(const MqttConfig& config);

private:
    struct Inflight {
        int device_id;
        int64_t seq;  // 0: not a stored record
    };
    struct Device {
        int64_t sent = 0;       // highest seq published on this connection
        int64_t delivered = 0;  // highest seq acknowledged, all before it too
        bool dirty = false;     // delivered changed, not written yet
        std::set<int64_t> outstanding;
    };

    // The network thread: connect, back off, serve, leave.
    struct Session {
        std::chrono::steady_clock::time_point next_try = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point connect_started;
        std::chrono::steady_clock::time_point last_tick;
        std::chrono::steady_clock::time_point catch_up_started;
    };
    void run();
    void retry_later(Session& session, Backoff& backoff);
    bool connection_holds(int rc, const Session& session);
    void announce(Session& session);
    void serve(Session& session);
    void leave();
    bool connect_once();
    void disconnect();
    void publish_pending();
    void publish_records();
    void persist_deliveries(bool now);
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 Inflight what);
    void acknowledged(int mid);
    void message(const mosquitto_message& m);
    void emit(const std::string& state, const std::string& detail);
    uint64_t backlog() const;
    bool drained();  // thread side: nothing left to send or confirm (sets idle_)
    void retain(const std::string& topic, std::string payload);
    void flush_events();

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);

    const MqttConfig config_;
    const DiscoverySite site_;
    const std::string password_;
    const std::string uplink_;
    std::vector<int> devices_;
    EventBus& bus_;
    WriteHandler writes_;
    std::unique_ptr<DeliveryLog> store_;  // the network thread's own connection

    // Shared by the queue's thread (on_event, tick) and the network thread.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::string> retained_;  // topic -> newest payload
    std::vector<std::string> dirty_;               // retained topics to (re)send, in order
    std::set<std::string> dirty_set_;
    std::set<std::string> once_;        // retained topics cleared once, then forgotten
    std::deque<MqttMessage> plain_;     // not retained: write results, records without history
    std::set<int> new_rows_;            // meters with rows stored since last looked
    std::map<int, int64_t> committed_;  // meter -> newest seq the history has committed
    std::map<int, int64_t> memory_seq_;
    std::vector<Event> events_;  // made by the network thread, published by the queue's
    UplinkCounters counters_;
    bool stop_ = false;
    bool finishing_ = false;
    bool idle_ = false;  // connected and nothing left (for finish)
    bool down_ = true;   // no connection up: none yet, the attempt failed or it dropped
    bool in_event_ = false;

    // The network thread's own.
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool connecting_ = false;
    bool announced_ = false;  // this connection said online and subscribed
    int refused_ = 0;
    std::map<int, Device> state_;
    std::map<int, Inflight> inflight_;
    std::set<int> todo_;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point next_persist_{};
    bool catching_up_ = false;
    std::thread thread_;
};

}  // namespace kovrin::gw
