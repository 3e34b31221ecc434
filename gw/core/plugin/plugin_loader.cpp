/*
 * Checks the plug-in file, opens it, calls its get_providers and keeps the first provider that can
 * make serial devices. The providers run code of the library, so they are released before dlclose,
 * and devices made here must be gone before the Plugin is.
 */
#include "gw/core/plugin/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "gw/core/plugin/elf_check.h"
#include "kovrin_version.h"

namespace kovrin::gw {

Plugin::Plugin(const std::string& path) : path_(path) {
    if (const std::string why = plugin_file_problem(path); !why.empty())
        throw PluginError("cannot load plug-in " + path + ": " + why);
    // RTLD_NOW resolves the symbols at once, so a missing one fails here and not at a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw PluginError("cannot load plug-in " + path + ": " + dlerror());
    dlerror();
    auto fn = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
    if (!fn) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        dlclose(handle_);
        throw PluginError("plug-in " + path + " exports no get_providers");
    }
    providers_ = fn();
    for (const auto& p : providers_) {
        factory_ = dynamic_cast<SMDSPDeviceProvider*>(p.get());
        if (factory_) break;
    }
    if (!factory_) {
        // Released while the library is still mapped, as their destructors are in it.
        providers_.clear();
        dlclose(handle_);
        throw PluginError("plug-in " + path + " offers no serial device provider");
    }
}

Plugin::~Plugin() {
    factory_ = nullptr;
    providers_.clear();
    if (handle_) dlclose(handle_);
}

SMDSPDevice* Plugin::create_device() const { return factory_->create(); }

std::string program_dir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink adds no terminator, so the length comes from its result.
    std::string exe(buf, static_cast<size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string default_plugin_path() {
    const std::string beside = program_dir() + "/kovrin.so";
    if (access(beside.c_str(), F_OK) == 0) return beside;
    return program_dir() + "/" KOVRIN_PLUGIN_DIR_FROM_BIN "/kovrin.so";
}

}  // namespace kovrin::gw
