// Home Assistant's documented rules for MQTT discovery, written down as
// data: the units each sensor device class accepts and the state classes
// it allows, the binary sensor classes, the keys of each component, the
// keys that are required, deprecated or exclusive, and how availability is
// decided. Discovery payloads are held against them.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

// What breaks a rule in one discovery message; empty when none does.
std::vector<std::string> discovery_faults(const std::string& topic, const std::string& payload);

// Whether Home Assistant shows the entity of `config` available, given the
// retained payloads by topic: every availability topic (availability_mode
// "all") or one of them ("any") holds its "available" payload; a topic
// without a message counts as not available. Without availability it is.
bool entity_available(const Json::Value& config,
                      const std::map<std::string, std::string>& retained);
