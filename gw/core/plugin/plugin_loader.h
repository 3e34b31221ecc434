// Loads the driver plug-in and hands out its serial-device providers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/provider.h"

namespace kovrin::gw {

class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Plugin {
public:
    // Throws PluginError when the library does not load or lacks its entry.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // A new device of the first serial-device provider; owned by the caller.
    SMDSPDevice* create_device() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    SMDSPDeviceProvider* factory_ = nullptr;
};

// kovrin.so beside the running program (a build tree), else where the
// installation puts it below the program's prefix (lib/kovrin/).
std::string default_plugin_path();
// The folder of the running program.
std::string program_dir();

}  // namespace kovrin::gw
