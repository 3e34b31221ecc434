// The runner's configuration file: the plug-in, the history and the meters.
#pragma once

#include <json/json.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct SignalSetting {
    int config = 0;
    float threshold = 0.0f;
    // Reports in a row that must agree before the runner raises or clears
    // the signal's alarm (1: the first one does).
    int confirm_cycles = 1;
};

constexpr int kMaxConfirmCycles = 1000;

struct MeterConfig {
    int device_id = 0;
    std::string port;
    std::map<std::string, SignalSetting> signals;
    Json::Value settings;  // the whole object, as InitSetting receives it
};

struct GwConfig {
    std::string plugin;   // empty: kovrin.so beside the runner
    std::string history;  // empty: no history kept
    int interval_ms = 1000;
    // A meter that failed this many polls in a row (0: never) is polled only
    // every 2, 4, 8, ... intervals, at most every backoff_max_ms.
    int backoff_after = 3;
    int backoff_max_ms = 60000;
    int history_keep_days = 0;     // 0: every record kept
    int history_commit_ms = 1000;  // records committed to the history together
    std::vector<MeterConfig> meters;
    std::string gateway_id;  // empty: the host name
    Json::Value mqtt;        // the "mqtt" section as written; null when absent
    Json::Value http;        // the "http" section as written; null when absent
};

// A configuration that cannot be used; the message says why.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest configuration file read.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

GwConfig parse_config(const Json::Value& doc);
// Reads and parses a file; relative "plugin" and "history" paths are taken
// relative to the file's folder.
GwConfig load_config(const std::string& path);
// The threshold mode a device takes from `settings`, read as the plug-in
// reads it: the text of "appSetting"."b_mode" as a number, toward zero
// (saturated beyond int); 1 without one. The signals are evaluated in mode 2.
int threshold_mode(const Json::Value& settings);
// What is allowed but likely not meant (no ConfigError), one line each.
std::vector<std::string> config_warnings(const GwConfig& config);
// Checks that every meter's serial port that exists is a terminal (a port
// not there yet is waited for; network ports are not paths).
void check_ports(const GwConfig& config);
// Checks that the history can be kept where it is configured: an existing
// regular file that can be read and written, or a new file in a folder that
// can be written.
void check_history_place(const std::string& path);
// What the configuration needs of this machine: check_ports and
// check_history_place.
void check_usable(const GwConfig& config);
// A tcp:// or rtu+tcp:// port.
bool is_network_port(const std::string& port);
// The line a port names: two names of one device are one line; a network
// port is its own name.
std::string line_name(const std::string& port);
