// One meter device for a harness: created through the plug-in's entry and
// driven by the stand-in framework, with its own sink and transport.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/link.h"
#include "framework/sink.h"
#include "host/provider.h"
#include "meter/kovrin.h"

using namespace kovrin::framework;

// A broken promise of the device: report it and stop, so the fuzzer keeps
// the input.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

struct FuzzRig {
    FuzzRig(HostSink& sink, std::unique_ptr<ModbusTransport> transport, unsigned device_id = 7) {
        provider = get_providers().at(0);
        auto* factory = dynamic_cast<SMDSPDeviceProvider*>(provider.get());
        FUZZ_CHECK(factory != nullptr);
        owner.reset(factory->create());
        dev = dynamic_cast<Kovrin*>(owner.get());
        FUZZ_CHECK(dev != nullptr);
        dev->link().transport = std::move(transport);
        dev->attach_sink(&sink);
        dev->Init(std::weak_ptr<SMDController>(), device_id, Json::Value(Json::objectValue));
    }

    // Performs queued requests until none is left (at most `limit`).
    void drain(int limit = 64) {
        while (limit-- > 0 && dev->link().service(*dev)) {
        }
    }

    std::shared_ptr<Provider> provider;
    std::unique_ptr<SMDSPDevice> owner;
    Kovrin* dev = nullptr;
};

// The device prints a line per cycle; a fuzzer runs millions of them. Each
// harness is one program that includes this header once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}
