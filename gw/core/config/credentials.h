// Secrets that systemd hands the service (LoadCredential=): one file per
// credential, named after it, in the folder $CREDENTIALS_DIRECTORY.
#pragma once

#include <string>

namespace kovrin::gw {

// The file of the credential `name`, which the configuration's `key` names
// (for messages). Throws ConfigError when `name` cannot be a credential's
// or the runner was given no credentials.
std::string credential_path(const std::string& key, const std::string& name);

}  // namespace kovrin::gw
