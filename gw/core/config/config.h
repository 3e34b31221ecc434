// The runner's configuration file: the plug-in, the history and the meters.
#pragma once

#include <json/json.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovrin::gw {

struct SignalSetting {
    int config = 0;
    float threshold = 0.0f;
    // Reports in a row that must agree before the runner raises or clears
    // the signal's alarm (1: the first one does).
    int confirm_cycles = 1;
};

constexpr int kMaxConfirmCycles = 1000;

// The longest meter name or location.
constexpr size_t kMaxMeterLabelLength = 64;

struct MeterConfig {
    int device_id = 0;
    std::string port;
    std::string name;      // empty: known by its device id
    std::string location;  // where it is; may be empty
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
    // Each round ends with a short read that proves its last cycle quiet.
    bool prove_quiet = false;
    int backoff_max_ms = 60000;
    // How long each tier of the history is kept, seconds (0: for ever).
    struct HistoryTiers {
        int64_t raw_keep_s = 24 * 3600;
        int64_t minute_keep_s = 30LL * 86400;
        int64_t quarter_keep_s = 10LL * 365 * 86400;
    };
    HistoryTiers history_tiers;
    // The most the history takes, MiB; 0: 256 or a quarter of its filesystem.
    int history_max_mb = 0;
    int history_keep_days = 0;     // the raw tier's keep in days, as written before the tiers
    int history_commit_ms = 1000;  // records committed to the history together
    // The report's values with a meter's first record of each 3 minutes
    // (the other rows are scaled through the plug-in when read), or with
    // every record (a file twice the size; reads scale nothing).
    bool history_values_sparse = true;
    std::vector<MeterConfig> meters;
    std::string gateway_id;  // empty: the host name
    Json::Value mqtt;        // the "mqtt" section as written; null when absent
    Json::Value http;        // the "http" section as written; null when absent
    // The control socket's path; "" turns it off; none: the default place
    // (control_socket_place).
    std::optional<std::string> control_socket;
    // What `run` writes to its journal: "error", "warning", "info" or "debug".
    std::string log_level = "info";
};

// A configuration that cannot be used; the message says why, one fault a
// line when there are several.
class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const std::string& fault);
    explicit ConfigError(std::vector<std::string> faults);
    const std::vector<std::string>& faults() const { return faults_; }

private:
    std::vector<std::string> faults_;
};

// The faults of a configuration gathered, so that all of them are told at
// once rather than the first only.
class ConfigFaults {
public:
    // Runs `check`, keeping every fault of a ConfigError it throws.
    template <class Check>
    void check(Check&& check) {
        try {
            check();
        } catch (const ConfigError& e) {
            add(e);
        }
    }
    void add(const ConfigError& e);
    bool empty() const { return faults_.empty(); }
    // Throws one ConfigError of every fault, each with `prefix` before it.
    void throw_if_any(const std::string& prefix = {}) const;

private:
    std::vector<std::string> faults_;
};

// The largest configuration file read.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Every fault of the document at once (a ConfigError of them all).
GwConfig parse_config(const Json::Value& doc);
// The names configured, by device id (meters without one are left out).
std::map<int, std::string> meter_names(const std::vector<MeterConfig>& meters);
// The JSON document of a configuration file (one object, no key twice).
Json::Value read_config_file(const std::string& path);
// parse_config, with relative "plugin", "history" and "control_socket" paths taken relative
// to the folder of the file at `path`; faults are not prefixed.
GwConfig config_of_file(const Json::Value& doc, const std::string& path);
// Reads and parses a file (read_config_file, config_of_file); every fault
// starts with the file's path.
GwConfig load_config(const std::string& path);
// The threshold mode a device takes from `settings`, read as the plug-in
// reads it: the text of "appSetting"."b_mode" as a number, toward zero
// (saturated beyond int); 1 without one. The signals are evaluated in mode 2.
int threshold_mode(const Json::Value& settings);
// What is allowed but likely not meant (no ConfigError), one line each.
std::vector<std::string> config_warnings(const GwConfig& config);
// Checks that every meter's serial port that exists is a terminal (a port
// not there yet is waited for; network ports are not paths). Every fault at
// once.
void check_ports(const GwConfig& config);
// The serial ports of the configuration that are not there (yet): a run
// waits for them. One warning each.
std::vector<std::string> port_warnings(const GwConfig& config);
// Checks that the history can be kept where it is configured: an existing
// regular file that can be read and written, or a new file in a folder that
// can be written.
void check_history_place(const std::string& path);
// What the configuration needs of this machine: check_ports and
// check_history_place.
void check_usable(const GwConfig& config);

}  // namespace kovrin::gw
