// Provider bases through which a plug-in hands its device kinds to the gateway.
#pragma once

#include <memory>
#include <vector>

#include "host/spdevice.h"

class Provider {
public:
    virtual ~Provider();
};

class SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override;
    virtual SMDSPDevice* create() const = 0;
};

// The one entry point every plug-in exports, under its plain C name.
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
