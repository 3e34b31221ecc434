// The live state in the Prometheus text format (version 0.0.4): the
// report's values in base units (volts, amperes, watts, joules, ...) as
// gauges, energies as counters (only while the meter is fresh), the line
// counters and each meter's health.
#pragma once

#include <string>
#include <vector>

#include "gw/outputs/http/http_settings.h"
#include "gw/outputs/http/listener_stats.h"
#include "gw/outputs/http/live_state.h"

namespace kovrin::gw {

std::string render_metrics(const LiveState& state, WallClock::time_point now);
// The listener's connections, requests and closes by reason, and its limits.
std::string render_listener_metrics(const ListenerStats& stats, const HttpLimits& limits);
// A label value with \, " and line ends escaped.
std::string metric_label(const std::string& value);

// How one of the report's values is exposed: the family it is a sample of,
// the labels that tell it from the family's other samples, and the factor
// from the report's unit to the family's. Energies are counters.
struct MetricRow {
    const char* key;     // the value's ASCII key
    const char* family;  // nullptr: not exposed
    const char* labels;  // e.g. phase="a"; empty: none
    double scale;
    const char* help;
};
// One row per report value, in report order.
const std::vector<MetricRow>& metric_rows();
// A reported value scaled by `scale` as a sample's text: the product of the
// value's own decimals ("26.88" kW gives "26880"), not of its binary noise.
std::string scaled_sample(double value, double scale);

}  // namespace kovrin::gw
