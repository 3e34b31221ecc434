/*
 * Declares the provider that creates the meter device behind the SMDSPDeviceProvider interface.
 */
#pragma once

#include "host/provider.h"

class KovrinProvider : public SMDSPDeviceProvider {
public:
    KovrinProvider() = default;
    ~KovrinProvider() override;
    SMDSPDevice* create() const override;
};
