// The terminal dashboard of `watch` as text: a pure function of what is
// known of the meters and the size of the screen. One row per meter (as
// many columns as fit), or the detail of one meter; nothing it returns is
// wider or longer than the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/link.h"
#include "gw/core/event.h"

struct DashboardMeter {
    int device_id = 0;
    std::string port;
    std::string state = "not_ready";  // not_ready, fresh, stale, reloaded
    std::string status;               // Get_Value's text
    uint64_t cycles = 0;
    ModbusCounters counters;
    std::string last_error;
    std::map<std::string, std::string> alarms;  // active: signal id -> the plug-in's value text
    ReportNumbers values;                       // of the last report; empty before one
};

struct DashboardView {
    std::vector<DashboardMeter> meters;  // in the order shown
    std::string clock;                   // "HH:MM:SS" of the drawing
    int detail = -1;                     // a device id: that meter alone
    size_t page = 0;                     // of the overview, when the meters need several
};

// The dashboard's lines for a screen of `width` columns and `height` rows
// (at least 1 x 1); each line at most `width` columns wide.
std::vector<std::string> render_dashboard(const DashboardView& view, int width, int height);
// Pages of the overview that a screen of `height` rows needs for `meters`.
size_t dashboard_pages(size_t meters, int height);

// The columns a text takes on a terminal: wide (East Asian) characters take
// two, combining marks none.
size_t display_width(const std::string& text);
// `text` cut to at most `width` columns (whole characters).
std::string fit_width(const std::string& text, size_t width);
