// One broker's connection (libmosquitto, MQTT 3.1.1, a session kept on the
// broker under the client id): subscribed at QoS 1 to the record topics
// and the resend answers, every message handed to the queue. It connects
// and reconnects on a thread of its own.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ingest/ingest_config.h"
#include "ingest/message_queue.h"

struct mosquitto;
struct mosquitto_message;

namespace kovrin::ingest {

// The resend answers' filters for the record topics' filters
// (<prefix>/<device>/resend/result).
std::vector<std::string> result_filters(const std::vector<std::string>& topics);

class BrokerLink {
public:
    // Throws std::runtime_error when the client cannot be set up (its
    // password, TLS); the connection itself is tried until it succeeds.
    BrokerLink(const IngestConfig& config, int index, MessageQueue& queue);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Publishes at QoS 1; false when it could not be queued.
    bool publish(const std::string& topic, const std::string& payload);
    bool connected() const { return connected_; }
    const std::string& url() const { return url_; }

private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);

    std::string url_;
    int index_;
    MessageQueue& queue_;
    std::vector<std::string> subscriptions_;
    std::atomic<bool> connected_{false};
    mosquitto* mosq_ = nullptr;
};

}  // namespace kovrin::ingest
