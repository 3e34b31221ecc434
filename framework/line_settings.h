// A meter's line settings as its configuration gives them: speed, framing,
// slave, time-outs, pauses, retries and the RS-485 mode.
#pragma once

#include <json/json.h>

#include <string>

#include "framework/line_transport.h"

namespace kovrin::framework {

// Reads the settings of `config` over those `s` and `retries` hold; the
// reason when one is out of its range.
std::string read_line_settings(const Json::Value& config, LineSettings& s, int& retries);

}  // namespace kovrin::framework
