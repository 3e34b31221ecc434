// The MQTT uplink of a run, made from the configuration's "mqtt" section.
#pragma once

#include <memory>
#include <string>

#include "gw/outputs/mqtt/mqtt_output.h"

namespace kovrin::gw {

class Gateway;

// Nothing when the configuration has no "mqtt" section; throws ConfigError.
// `page_url`: where the HTTP page is served, or empty.
std::unique_ptr<MqttOutput> make_mqtt_uplink(Gateway& gw, const std::string& page_url = {});

}  // namespace kovrin::gw
