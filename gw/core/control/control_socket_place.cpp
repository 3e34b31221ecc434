#include "gw/core/control/control_socket_place.h"

#include <unistd.h>

#include <cstdlib>

namespace kovrin::gw {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// "gw" of "/etc/kovrin/gw.json"; a name without .json is kept whole.
std::string socket_name(const std::string& config_file) {
    const auto slash = config_file.rfind('/');
    std::string name = slash == std::string::npos ? config_file : config_file.substr(slash + 1);
    const std::string json = ".json";
    if (name.size() > json.size() &&
        name.compare(name.size() - json.size(), json.size(), json) == 0)
        name.resize(name.size() - json.size());
    return name + ".sock";
}
}  // namespace

RuntimePlaces runtime_places() {
    return {env("RUNTIME_DIRECTORY"), env("XDG_RUNTIME_DIR"), geteuid()};
}

ControlSocketPlace control_socket_place(const std::optional<std::string>& configured,
                                        const std::string& config_file,
                                        const RuntimePlaces& places) {
    if (configured) return {*configured, "", false};
    const std::string name = socket_name(config_file);
    // systemd names several folders separated by colons; the first is ours.
    const std::string service =
        places.runtime_directory.substr(0, places.runtime_directory.find(':'));
    if (!service.empty()) return {service + "/" + name, "", false};
    // Root's shell sessions have an XDG_RUNTIME_DIR of their own; root still
    // reaches the service's folder.
    if (places.uid == 0) return {"/run/kovrin/" + name, "/run/kovrin", false};
    if (!places.xdg_runtime_dir.empty()) {
        const std::string dir = places.xdg_runtime_dir + "/kovrin";
        return {dir + "/" + name, dir, false};
    }
    const std::string dir = "/tmp/kovrin-" + std::to_string(places.uid);
    return {dir + "/" + name, dir, true};
}

}  // namespace kovrin::gw
