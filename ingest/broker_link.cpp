#include "ingest/broker_link.h"

#include <mosquitto.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include "gw/core/process/service_notify.h"

namespace kovrin::ingest {

namespace {
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void setup_once() {
    static const int once = mosquitto_lib_init();
    (void)once;
}
}  // namespace

std::vector<std::string> result_filters(const std::vector<std::string>& topics) {
    std::set<std::string> out;
    for (const std::string& t : topics) {
        const size_t slash = t.rfind('/');
        if (slash == std::string::npos || t.compare(slash, std::string::npos, "/#") == 0) continue;
        out.insert(t.substr(0, slash) + "/resend/result");
    }
    return {out.begin(), out.end()};
}

BrokerLink::BrokerLink(const IngestConfig& config, int index, MessageQueue& queue)
    : url_(config.brokers[size_t(index)].url), index_(index), queue_(queue) {
    setup_once();
    const BrokerConfig& b = config.brokers[size_t(index)];
    for (const std::string& t : b.topics) subscriptions_.push_back(subscription(config, t));
    for (const std::string& t : result_filters(b.topics))
        subscriptions_.push_back(subscription(config, t));
    mosq_ = mosquitto_new(config.client_id.c_str(), false, this);
    if (!mosq_) throw std::runtime_error("broker " + url_ + ": no MQTT client");
    std::string warning;
    const std::string password = broker_password(b, warning);
    if (!warning.empty())
        gw::log_line(stderr, gw::LogPriority::Warning, "kovrin-ingest: warning: " + warning);
    if (!b.username.empty())
        mosquitto_username_pw_set(mosq_, b.username.c_str(),
                                  password.empty() ? nullptr : password.c_str());
    if (b.tls) {
        if (b.ca_file.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (mosquitto_tls_set(mosq_, b.ca_file.empty() ? nullptr : b.ca_file.c_str(), nullptr,
                              nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS &&
            !b.ca_file.empty())
            throw std::runtime_error("broker " + url_ + ": cannot use " + b.ca_file);
    }
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    mosquitto_connect_async(mosq_, b.host.c_str(), b.port, 30);
    mosquitto_loop_start(mosq_);
}

BrokerLink::~BrokerLink() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

bool BrokerLink::publish(const std::string& topic, const std::string& payload) {
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                             false) == MOSQ_ERR_SUCCESS;
}

void BrokerLink::on_connect(mosquitto* m, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    if (rc != 0) {
        gw::log_line(stderr, gw::LogPriority::Warning,
                     "kovrin-ingest: broker " + link->url_ +
                         " refused the connection: " + mosquitto_connack_string(rc));
        return;
    }
    for (const std::string& s : link->subscriptions_) mosquitto_subscribe(m, nullptr, s.c_str(), 1);
    link->connected_ = true;
    gw::log_line(stderr, gw::LogPriority::Info, "kovrin-ingest: connected to " + link->url_);
}

void BrokerLink::on_disconnect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    link->connected_ = false;
    if (rc != 0)
        gw::log_line(stderr, gw::LogPriority::Warning,
                     "kovrin-ingest: lost the broker " + link->url_ + ", connecting again");
}

void BrokerLink::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* link = static_cast<BrokerLink*>(self);
    Message msg;
    msg.topic = m->topic;
    msg.payload.assign(static_cast<const char*>(m->payload), size_t(m->payloadlen));
    msg.received_ms = now_ms();
    msg.broker = link->index_;
    link->queue_.push(std::move(msg));
}

}  // namespace kovrin::ingest
