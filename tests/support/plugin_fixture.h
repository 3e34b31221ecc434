// Test rig: the real kovrin.so, loaded with dlopen, with one meter device on
// a scripted bus and a recorder behind it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "framework/link.h"
#include "framework/recorder.h"
#include "framework/scripted_transport.h"
#include "host/provider.h"
#include "meter/kovrin.h"

using namespace kovrin::framework;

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
    // One control request; `used` is what out_used held before the call and
    // holds after it.
    struct Answer {
        int result;
        int used;
    };
    Answer ask(int code, const void* in, int in_len, void* out, int out_len, int used = -7);
    // The code-801 text, asked with a buffer large enough for any report.
    std::string report_text();
    std::vector<unsigned char> record_bytes() const;

    std::shared_ptr<Provider> provider;
    Kovrin* dev = nullptr;
    ScriptedTransport* bus = nullptr;  // owned by the device's link
    Recorder rec;
};

// Native 16-bit words as the bytes of a request body.
std::string request_words(std::initializer_list<uint16_t> words);

// A bus holding a plausible meter: every register of the six blocks set.
void fill_meter(ScriptedTransport& bus);
