// A meter rig for the alarm checks: the real plug-in in a chosen threshold
// mode, with the meter's registers by name and the alarm reports it made.
#pragma once

#include <string>
#include <vector>

#include "support/plugin_fixture.h"

namespace reg {
constexpr int kCt = 4;  // two registers, high word first
constexpr int kUa = 4096, kUb = 4097, kUc = 4098, kUphAvg = 4099;
constexpr int kUab = 4100, kUbc = 4101, kUca = 4102, kUllAvg = 4103;
constexpr int kIa = 4104, kIb = 4105, kIc = 4106, kIAvg = 4107, kIn = 4108;
}  // namespace reg

inline Json::Value mode_config(int mode) {
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = mode;
    return config;
}

using Report = std::vector<std::string>;

// The seven arguments of one report as the recorder keeps them.
inline Report report(const std::string& config, const std::string& id, const std::string& text,
                     const std::string& value, bool active) {
    return {config, id, id, text, value, active ? "true" : "false", "1"};
}

class AlarmRig : public MeterRig {
public:
    explicit AlarmRig(int mode = 2) : MeterRig(mode_config(mode)) {}
    explicit AlarmRig(const Json::Value& config) : MeterRig(config) {}

    void set(int reg, uint16_t value) { bus->registers[reg] = value; }

    // Every CheckThresholdBool call so far, in order.
    std::vector<Report> reports() const {
        std::vector<Report> out;
        for (const auto& call : rec.named("CheckThresholdBool")) out.push_back(call.args);
        return out;
    }
};
