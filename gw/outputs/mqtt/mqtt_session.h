// An uplink's connection to its broker: a libmosquitto client of its own
// per connection (nothing of a lost one is sent again behind the history's
// back), the last will, TLS, the broker's answer, and the back-off between
// attempts. Used by the uplink's network thread alone, which sleeps in
// wait() until the broker sends, the socket takes what is queued, the
// keep-alive or an attempt is due, or the outbox has new work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "gw/core/line/backoff.h"
#include "gw/outputs/mqtt/mqtt_config.h"

struct mosquitto;
struct mosquitto_message;

namespace kovrin::gw {

class MqttSession {
public:
    using Clock = std::chrono::steady_clock;

    // What the connection hands on, from inside step().
    class Listener {
    public:
        virtual void acknowledged(int mid) = 0;
        virtual void received(const mosquitto_message& m) = 0;

    protected:
        ~Listener() = default;
    };

    enum class Step {
        Down,     // no connection, the next attempt not due yet
        Opening,  // asked, not answered yet
        Opened,   // the broker took this connection in this step
        Up,
        Lost,  // refused, never answered, failed or gone: see loss()
    };
    struct Loss {
        std::string state;  // refused, unreachable or dropped
        std::string detail;
    };

    MqttSession(const MqttConfig& config, std::string password, Listener& listener, uint32_t seed);
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // One turn: an attempt when one is due, else the connection's traffic
    // that the last wait() found (and the keep-alive when it is due).
    Step step();
    // Sleeps until the socket is ready, `wake_fd` (-1: none) is readable,
    // `until` or the session's own deadline (keep-alive, connection wait).
    void wait(int wake_fd, Clock::time_point until);
    const Loss& loss() const { return loss_; }
    // When the next attempt is due (now while one is under way).
    Clock::time_point next_try() const;
    bool up() const { return mosq_ && connected_; }
    // With writes on MQTT 5 (a request keeps its sender's retain flag),
    // unless the broker refused it: then 3.1.1, as without writes.
    bool fell_back() const { return v311_ && config_.writes; }

    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 int& mid);
    void subscribe(const std::string& pattern, int qos);
    // Waits up to `until` for traffic and handles it; false once the
    // connection failed.
    bool loop(Clock::time_point until);
    // Leaves cleanly (the will is not sent) and lets the client go.
    void close();

private:
    bool open();
    bool holds(int rc);
    int traffic();
    Clock::time_point deadline() const;
    std::string unreachable(int rc) const;
    void lose(std::string state, std::string detail);
    void release();

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    const MqttConfig& config_;
    const std::string password_;
    Listener& listener_;
    Backoff backoff_;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool connecting_ = false;
    bool opened_ = false;  // Opened was said for this connection
    int refused_ = 0;
    bool v311_;
    Clock::time_point next_try_ = Clock::now();
    Clock::time_point connect_started_;
    // What the last wait() found, and when traffic last went each way and
    // the keep-alive was last looked at (the library pings from those).
    bool readable_ = false;
    bool writable_ = false;
    Clock::time_point last_in_{};
    Clock::time_point last_out_{};
    Clock::time_point last_misc_{};
    Loss loss_;
    std::string last_error_;  // the library's last error line on this connection
};

}  // namespace kovrin::gw
