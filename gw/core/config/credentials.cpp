/*
 * Checks a credential's name and joins it to the folder systemd passes in the environment; the
 * file itself is not opened here.
 */
#include "gw/core/config/credentials.h"

#include <cstdlib>

#include "gw/core/config/config.h"
#include "gw/core/config/name_rules.h"

namespace kovrin::gw {

namespace {
// What systemd takes as a credential's name: a file name of printable ASCII.
bool credential_name(const std::string& name) {
    // "." and ".." pass the character test below but name folders, not a file in the credentials
    // folder.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (const char c : name)
        if (c <= ' ' || c > '~' || c == '/') return false;
    return true;
}
}  // namespace

std::string credential_path(const std::string& key, const std::string& name) {
    if (!credential_name(name))
        throw ConfigError(key + " " + escaped(name) +
                          " must be a credential's name: printable ASCII, no space or /");
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    // An empty variable counts as unset; otherwise the result would be "/" + name, a path in the
    // root folder.
    if (dir == nullptr || *dir == '\0')
        throw ConfigError(key + " names the credential " + name +
                          ", but the runner was given no credentials ($CREDENTIALS_DIRECTORY is "
                          "not set; the service's LoadCredential= passes them)");
    return std::string(dir) + "/" + name;
}

}  // namespace kovrin::gw
