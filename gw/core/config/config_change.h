// What a new configuration changes of the meters of the running one.
#pragma once

#include <string>
#include <vector>

#include "gw/core/config/config.h"

namespace kovrin::gw {

struct MeterChanges {
    std::vector<int> added, removed, changed;  // device ids, ascending
};

// A meter is changed when anything of its object differs (port, name,
// signals, settings the device reads).
MeterChanges meter_changes(const GwConfig& before, const GwConfig& after);
// "2 meters added, 1 removed, 1 changed".
std::string changes_text(const MeterChanges& changes);

}  // namespace kovrin::gw
