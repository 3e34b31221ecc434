// The "mqtt" section of the configuration: where the uplink connects, who
// it says it is and what it publishes.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace kovrin::gw {

// The topics an uplink may carry ("publish").
enum class MqttTopic : unsigned { Records, State, Alarms, Availability, Status, Discovery, Writes };
constexpr unsigned kTopicCount = 7;
constexpr unsigned kAllTopics = (1u << kTopicCount) - 1;
constexpr size_t kMaxUplinkName = 32;

// How stored records go out ("records"): a message each, or a meter's in
// compressed batches (batch/batch_codec.h).
enum class RecordForm { Json, Batch };

// Its name in the configuration.
const char* mqtt_topic_name(MqttTopic topic);

struct MqttConfig {
    // Names the uplink in events, metrics and its delivery marks; the
    // single "mqtt" object is "mqtt".
    std::string name = "mqtt";
    std::string url;  // as written, for messages
    std::string host;
    int port = 1883;
    bool tls = false;  // mqtts://
    std::string client_id;
    std::string username;
    // The password's file: "password_file", or the credential
    // "password_credential" in $CREDENTIALS_DIRECTORY.
    std::string password_file;
    std::string password_credential;
    std::string ca_file;  // empty with TLS: the system's certificates
    std::string topic_prefix;
    int qos = 1;
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";
    bool writes = false;
    int rate = 2000;                // stored records sent per second at most
    unsigned publish = kAllTopics;  // bits of MqttTopic
    int state_interval_ms = 0;      // a meter's state at most this often; 0: every report
    RecordForm records = RecordForm::Json;
    int batch_ms = 10000;     // a batch goes this long after its first record was stored
    int batch_records = 100;  // or once this many wait, whichever comes first

    bool publishes(MqttTopic t) const { return publish & (1u << static_cast<unsigned>(t)); }
};

// The single "mqtt" object checked and completed (defaults; topic prefix
// "kovrin/<gateway_id>"). Throws ConfigError naming the member at fault.
MqttConfig parse_mqtt_config(const Json::Value& section, const std::string& gateway_id);
// The "mqtt" section: the single object, or a list of named uplinks (every
// fault of each told, each naming its uplink).
std::vector<MqttConfig> parse_mqtt_uplinks(const Json::Value& section,
                                           const std::string& gateway_id);
// How faults name a key of the uplink: "mqtt"."ca_file", or
// "mqtt" uplink "lan": "ca_file".
std::string key_name(const MqttConfig& config, const std::string& key);

// The "gateway_id" of the configuration, or the host name.
std::string gateway_id_or_host(const std::string& configured);

// The password: the file's first line. Throws ConfigError when the file
// cannot be read; `warning` tells when others than its owner may read it.
std::string read_password_file(const std::string& path, std::string& warning);

// What is wrong with the CA file the section names ("mqtt"."ca_file" PATH:
// why); empty when it is a regular file that opens, or none is named.
std::string ca_file_problem(const MqttConfig& config);

// The password the section names (empty without one): its file read as
// read_password_file does. Throws ConfigError when a named credential was
// not passed.
std::string read_mqtt_password(const MqttConfig& config, std::string& warning);

}  // namespace kovrin::gw
