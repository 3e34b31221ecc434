// Test rig: the real kovrin.so, loaded with dlopen, with one meter device on
// a scripted bus and a recorder behind it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/link.h"
#include "framework/recorder.h"
#include "framework/scripted_transport.h"
#include "host/provider.h"
#include "meter/kovrin.h"

// The plug-in's providers, from a fresh call of get_providers.
std::vector<std::shared_ptr<Provider>> load_providers();

class MeterRig {
public:
    explicit MeterRig(const Json::Value& config = Json::Value(Json::objectValue),
                      unsigned device_id = 7);
    ~MeterRig();
    MeterRig(const MeterRig&) = delete;
    MeterRig& operator=(const MeterRig&) = delete;

    // Starts a cycle and performs queued requests until none is left.
    void cycle();
    // Performs queued requests until none is left; returns how many.
    int drain();
    int control(int code, const std::vector<uint16_t>& words, void* out = nullptr, int out_len = 0);
    std::vector<unsigned char> record_bytes() const;

    std::shared_ptr<Provider> provider;
    Kovrin* dev = nullptr;
    ScriptedTransport* bus = nullptr;  // owned by the device's link
    Recorder rec;
};

// A bus holding a plausible meter: every register of the six blocks set.
void fill_meter(ScriptedTransport& bus);
