// Topics and payloads of the uplink, all under the configured prefix:
//   <prefix>/status                         online | offline (last will)
//   <prefix>/<device>/availability          online | offline
//   <prefix>/<device>/state                 the values, by ASCII key, and ts
//   <prefix>/<device>/alarm/<signal>        {"active", "text", "value", "ts", "raised_ts"}
//   <prefix>/<device>/record                {"seq", "device_id", "stored_at", "hex"}
//   <prefix>/<device>/records               a batch of records (mqtt_batch.h)
//   <prefix>/<device>/set/<register>        a write request (a number)
//   <prefix>/<device>/set/<register>/result {"value", "result"}
//   <prefix>/<device>/resend                {"from", "to"} (mqtt_resend.h)
//   <prefix>/<device>/resend/result         {"from", "to", "sent", "result"}
// and, for discovery, one retained config per entity under the discovery
// prefix.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gw/core/events/event.h"
#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/store/record_payload.h"

namespace kovrin::gw {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
};

std::string status_topic(const std::string& prefix);
std::string device_topic(const std::string& prefix, int device_id, const std::string& leaf);

// Online only while the meter's values are fresh: from a cycle of this
// run, not from a stored record handed back at start.
bool meter_online(const StatusBody& status);
std::string state_payload(const ReportNumbers& values, std::chrono::system_clock::time_point ts);
std::string alarm_payload(const AlarmBody& alarm, std::chrono::system_clock::time_point ts);
std::string write_result_payload(int value, const std::string& result);

// A set request's topic: device and register; false when it is not one.
bool parse_set_topic(const std::string& prefix, const std::string& topic, int& device_id, int& reg);

// What a message on <prefix>/<device>/set/<register> asks. Device,
// register and value are canonical decimals (no sign but a '-' before a
// value other than 0, no leading zero, no space); the value a 16-bit
// integer (-32768 to 65535), the whole payload.
struct SetRequest {
    int device_id = 0;
    int reg = 0;
    int value = 0;
    bool has_value = false;
    std::string refusal;  // the result when it is not carried out; empty: carry it out
};
// False when `topic` is not under <prefix>/<level>/set/<level>; every
// message that is gets a request, refused or not.
bool read_set_request(const std::string& prefix, const std::string& topic,
                      const std::string& payload, bool retained, SetRequest& out);
// {"value": the value or null, "result"}.
std::string write_result_payload(const SetRequest& request, const std::string& result);

// What discovery tells of the site beyond the uplink's configuration.
struct DiscoverySite {
    std::string gateway_id;
    std::string page_url;    // the HTTP page; empty when it is off
    int interval_ms = 1000;  // the meters' polling interval
};

// Seconds without a new state after which a meter's sensors count as gone
// (expire_after): three times the longer of the interval and the line's
// round, at least 30.
int state_expiry_seconds(int interval_ms, int round_ms = 0);

// The gateway as a device of its own, holding its connection's binary
// sensor; the meters are devices connected through it.
MqttMessage gateway_discovery(const MqttConfig& config, const DiscoverySite& site);

// The retained discovery configs of one meter: a sensor per value, a
// binary sensor per configured alarm signal. The device is called `name`
// when there is one, and suggested for the area `location`; its sensors
// expire after state_expiry_seconds(site.interval_ms, round_ms).
std::vector<MqttMessage> discovery_messages(const MqttConfig& config, const DiscoverySite& site,
                                            int device_id, const std::vector<std::string>& signals,
                                            const std::string& name = {},
                                            const std::string& location = {}, int round_ms = 0);

}  // namespace kovrin::gw
