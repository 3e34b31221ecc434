// The MQTT uplink of a run, made from the configuration's "mqtt" section.
#pragma once

#include <memory>

#include "gw/outputs/mqtt/mqtt_output.h"

class Gateway;

// Nothing when the configuration has no "mqtt" section; throws ConfigError.
std::unique_ptr<MqttOutput> make_mqtt_uplink(Gateway& gw);
