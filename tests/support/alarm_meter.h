// A meter of the real plug-in in mode 2 with the phase A over-voltage alarm
// set at 240 V, on a port the test's own transport stands in for.
#pragma once

#include <json/json.h>

#include "gw/core/config/config.h"

using namespace kovrin::gw;

constexpr const char* kOverVoltage = "110200010010";

// `timeout_ms` 0 keeps the configuration's default.
inline MeterConfig over_voltage_meter(int device_id, int timeout_ms = 0) {
    Json::Value doc;
    doc["device_id"] = device_id;
    doc["port"] = "/dev/null";
    if (timeout_ms > 0) doc["timeout_ms"] = timeout_ms;
    doc["appSetting"]["b_mode"] = 2;
    doc["signals"][kOverVoltage]["config"] = 1;
    doc["signals"][kOverVoltage]["threshold"] = 240.0;
    Json::Value cfg;
    cfg["meters"].append(doc);
    return parse_config(cfg).meters[0];
}
