// The values of records stored without them, through the plug-in, which is
// loaded at the first such record only.
#pragma once

#include <string>

#include "gw/store/energy.h"

namespace kovrin::gw {

// `plugin_path` empty: the installed plug-in.
RecordValues values_scaled_when_asked(const std::string& plugin_path);

}  // namespace kovrin::gw
