// Loads kovrin.so the way the gateway does (dlopen, get_providers) and
// makes meter devices through its provider.
#pragma once

#include <memory>
#include <string>

#include "host/provider.h"
#include "meter/kovrin.h"

class Plugin {
public:
    // The library stays loaded for the life of the process.
    explicit Plugin(const std::string& path);
    Kovrin* create() const;
    static void destroy(Kovrin* dev);

private:
    std::shared_ptr<Provider> provider_;
};

// kovrin.so next to this program's build, or $KOVRIN_PLUGIN.
const Plugin& plugin();
