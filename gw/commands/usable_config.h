// Every check a configuration must pass before a run starts, in one place:
// `check` and `run` both call it, so that they cannot disagree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/outputs/http/http_settings.h"
#include "gw/outputs/mqtt/mqtt_config.h"

namespace kovrin::gw {

struct UsableConfig {
    GwConfig config;
    std::vector<std::string> warnings;  // config_warnings, port_warnings
    std::optional<HttpSettings> http;   // when "http" is configured
    std::vector<MqttConfig> uplinks;    // "mqtt": none, one or several
};

// Reads the file and checks it, its ports, the history's place and the
// output sections; throws one ConfigError with every fault, each starting
// with the file's path. Ports not there yet are warnings.
UsableConfig usable_config(const std::string& path);

}  // namespace kovrin::gw
