// The live state in the Prometheus text format (version 0.0.4): the
// report's values as gauges, energies as counters, the line counters and
// each meter's health.
#pragma once

#include <string>

#include "gw/outputs/http/live_state.h"

std::string render_metrics(const LiveState& state, WallClock::time_point now);
// A label value with \, " and line ends escaped.
std::string metric_label(const std::string& value);
