/*
 * Builds the MQTT outputs of a run and gives them a way to write to meters that can be severed.
 * make_mqtt_uplinks parses the configuration, describes each meter once for all uplinks, and hands
 * every output a callback that goes through the shared WriteReach. The caller adds the outputs to
 * the bus and calls cut() before the gateway is destroyed.
 */
#include "gw/commands/mqtt_uplink.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "framework/endpoint.h"
#include "gw/core/gateway.h"
#include "gw/core/line/round_estimate.h"

namespace kovrin::gw {

// A write goes to the gateway, which carries it out on the meter's line.
void WriteReach::write(int device, int reg, int value, std::function<void(const std::string&)> done,
                       const std::string& asker) {
    // Held across the call into the gateway, so cut() waits for a write being handed over and none
    // can start on the gateway once cut() has returned. A refusal runs done under this lock too:
    // done must not call write or cut on the same object, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gw_) return done("refused: the runner is reloading");
    // The register takes the low 16 bits of value, so -1 is sent as 65535.
    gw_->write(
        device, {reg, {static_cast<uint16_t>(value)}},
        [done](const WriteResult& r) { done(r.outcome); }, asker);
}

void WriteReach::cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    gw_ = nullptr;
}

std::vector<std::unique_ptr<MqttOutput>> make_mqtt_uplinks(Gateway& gw,
                                                           std::shared_ptr<WriteReach> reach,
                                                           const std::string& page_url) {
    const GwConfig& config = gw.config();
    std::vector<std::unique_ptr<MqttOutput>> out;
    if (config.mqtt.isNull()) return out;
    const std::string gateway_id = gateway_id_or_host(config.gateway_id);
    const std::vector<MqttConfig> uplinks = parse_mqtt_uplinks(config.mqtt, gateway_id);
    if (config.history.empty())
        std::fprintf(stderr,
                     "kovrin-gw: mqtt: no \"history\" configured: records are sent best effort "
                     "(lost while the broker is away or the runner restarts)\n");
    // Each meter's sensors expire after its line's round, as estimated.
    std::map<std::string, std::vector<MeterConfig>> lines;
    // Grouped by line name, so that meters sharing a line are estimated together and all get that
    // line's whole round.
    for (const auto& m : config.meters) lines[framework::line_name(m.port)].push_back(m);
    std::vector<MqttOutput::MeterInfo> meters;
    for (const auto& m : config.meters) {
        MqttOutput::MeterInfo info;
        info.device_id = m.device_id;
        info.name = m.name;
        info.location = m.location;
        const auto round = estimate_round(lines[framework::line_name(m.port)], config.prove_quiet);
        // The count is brought to milliseconds and capped before the cast, since a very long round
        // would not fit an int.
        info.round_ms = static_cast<int>(
            std::min<int64_t>(round.answered.count() / 1000, std::numeric_limits<int>::max()));
        for (const auto& [signal, setting] : m.signals) info.signals.push_back(signal);
        meters.push_back(std::move(info));
    }
    DiscoverySite site;
    site.gateway_id = gateway_id;
    site.page_url = page_url;
    site.interval_ms = config.interval_ms;
    for (const MqttConfig& mqtt : uplinks) {
        std::string warning;
        std::string password = read_mqtt_password(mqtt, warning);
        if (!warning.empty()) std::fprintf(stderr, "kovrin-gw: warning: %s\n", warning.c_str());
        // The callback owns a share of reach, so an output that outlives the gateway still finds a
        // valid object and gets a refusal. Name and prefix are copied because uplinks is local to
        // this function.
        out.push_back(std::make_unique<MqttOutput>(
            mqtt, site, std::move(password), meters, config.history, gw.bus(),
            [reach, name = mqtt.name, prefix = mqtt.topic_prefix](
                int device, int reg, int value, std::function<void(const std::string&)> done) {
                const std::string topic =
                    device_topic(prefix, device, "set/" + std::to_string(reg));
                // An uplink named "mqtt" is logged as "mqtt (topic)", one named "b" as "mqtt b
                // (topic)".
                reach->write(
                    device, reg, value, std::move(done),
                    (name == "mqtt" ? std::string("mqtt") : "mqtt " + name) + " (" + topic + ")");
            }));
    }
    return out;
}

}  // namespace kovrin::gw
