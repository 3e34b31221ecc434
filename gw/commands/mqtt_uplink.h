// The MQTT uplinks of a run, made from the configuration's "mqtt" section.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gw/outputs/mqtt/mqtt_output.h"

namespace kovrin::gw {

class Gateway;

// The gateway as an uplink's writes reach it, until cut(): an uplink left
// behind by a reload outlives its gateway.
class WriteReach {
public:
    explicit WriteReach(Gateway& gw) : gw_(&gw) {}
    // `asker`: the uplink and the request's topic, for the write log.
    void write(int device, int reg, int value, std::function<void(const std::string&)> done,
               const std::string& asker);
    void cut();

private:
    std::mutex mutex_;
    Gateway* gw_;
};

// One per uplink of the "mqtt" section (none without it); throws
// ConfigError. `page_url`: where the HTTP page is served, or empty.
std::vector<std::unique_ptr<MqttOutput>> make_mqtt_uplinks(Gateway& gw,
                                                           std::shared_ptr<WriteReach> reach,
                                                           const std::string& page_url = {});

}  // namespace kovrin::gw
