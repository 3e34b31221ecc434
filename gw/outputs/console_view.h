// A terminal dashboard: every meter's state, counters, active alarms and the
// full table of its last report, redrawn as events come in. On a stream that
// is not a terminal it writes readable lines instead.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gw/core/event.h"

class ConsoleView : public Output {
public:
    struct MeterLine {
        int device_id;
        std::string port;
    };
    // `redraw`: a terminal (clear and redraw); otherwise readable lines.
    ConsoleView(FILE* out, bool redraw, std::vector<MeterLine> meters);

    void on_event(const Event& e) override;
    void finish() override;
    std::string failure() const override { return failure_; }
    std::string name() const override { return "console"; }

    // The whole dashboard as text, without terminal controls.
    std::string screen() const;

private:
    struct MeterView {
        std::string port;
        std::string status;
        std::string state = "not_ready";
        std::string report;
        std::string report_time;
        uint64_t cycles = 0;
        ModbusCounters counters;
        std::string last_error;
        std::map<std::string, std::string> alarm_of;  // active: signal id -> "text (value)"
    };
    void write(const std::string& text);

    FILE* out_;
    bool redraw_;
    std::map<int, MeterView> meters_;
    std::string failure_;
};
