/*
 * Opens the library, takes the first provider it returns and keeps it for making devices. The
 * constructor throws at the first check that fails, so a Plugin that exists holds a provider of
 * the right kind.
 */
#include "plugin_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

Plugin::Plugin(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
    if (!entry) throw std::runtime_error(path + ": no get_providers");
    std::vector<std::shared_ptr<Provider>> providers = entry();
    if (providers.empty()) throw std::runtime_error(path + ": no provider");
    provider_ = providers.front();
    // create() relies on this check for its static_cast.
    if (!dynamic_cast<SMDSPDeviceProvider*>(provider_.get()))
        throw std::runtime_error(path + ": not a serial device provider");
}

Kovrin* Plugin::create() const {
    return static_cast<Kovrin*>(static_cast<SMDSPDeviceProvider&>(*provider_).create());
}

void Plugin::destroy(Kovrin* dev) { delete static_cast<SMDSPDevice*>(dev); }

const Plugin& plugin() {
    // The first call loads the library; if that throws, the next call tries again.
    static const Plugin loaded([] {
        const char* env = std::getenv("KOVRIN_PLUGIN");
        return std::string(env && *env ? env : KOVRIN_PLUGIN_PATH);
    }());
    return loaded;
}
