// One meter device of the real plug-in on a scripted bus, with every
// publication going to a sink that keeps nothing.
#pragma once

#include <json/json.h>

#include "framework/scripted_transport.h"
#include "meter/kovrin.h"

using namespace kovrin::framework;

Json::Value meter_config(int mode);

// Configures all 28 alarm signals, with thresholds some values cross.
void configure_all_signals(Kovrin& dev);

class BenchMeter {
public:
    explicit BenchMeter(int mode = 1, unsigned device_id = 7);
    ~BenchMeter();
    BenchMeter(const BenchMeter&) = delete;
    BenchMeter& operator=(const BenchMeter&) = delete;

    // Starts a cycle and serves its six exchanges; true when it completed.
    bool cycle();
    // Code 801 into a buffer of the device; returns the text length.
    int report_text();

    Kovrin* dev;
    ScriptedTransport* bus;  // owned by the device's link
    char text[4096];
};
