// The live state in the Prometheus text format (version 0.0.4): the
// report's values as gauges, energies as counters, the line counters and
// each meter's health.
#pragma once

#include <string>

#include "gw/outputs/http/http_settings.h"
#include "gw/outputs/http/listener_stats.h"
#include "gw/outputs/http/live_state.h"

std::string render_metrics(const LiveState& state, WallClock::time_point now);
// The listener's connections, requests and closes by reason, and its limits.
std::string render_listener_metrics(const ListenerStats& stats, const HttpLimits& limits);
// A label value with \, " and line ends escaped.
std::string metric_label(const std::string& value);
