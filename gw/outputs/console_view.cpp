#include "gw/outputs/console_view.h"

#include <cerrno>
#include <cstring>

#include "gw/core/counter_names.h"
#include "gw/core/event_text.h"
#include "gw/core/json_line.h"
#include "gw/core/report_values.h"

ConsoleView::ConsoleView(FILE* out, bool redraw, std::vector<MeterLine> meters)
    : out_(out), redraw_(redraw) {
    for (const auto& m : meters) meters_[m.device_id].port = m.port;
}

void ConsoleView::on_event(const Event& e) {
    MeterView& m = meters_[e.device_id];
    bool changed = true;
    switch (e.kind()) {
        case EventKind::Report:
            m.report = std::get<ReportBody>(e.body).text;
            m.report_time = iso_time(e.ts).substr(0, 19);
            break;
        case EventKind::Status: {
            const auto& s = std::get<StatusBody>(e.body);
            m.status = s.status;
            m.state = s.state;
            break;
        }
        case EventKind::Counters: {
            const MeterTally& t = std::get<CountersBody>(e.body).tally;
            // Plain lines: the counters once per completed cycle.
            if (!redraw_ && t.cycles == m.cycles) return;
            m.cycles = t.cycles;
            m.counters = t.counters;
            break;
        }
        case EventKind::Error:
            m.last_error = std::get<ErrorBody>(e.body).message;
            break;
        case EventKind::Alarm: {
            const auto& a = std::get<AlarmBody>(e.body);
            if (a.raised)
                m.alarm_of[a.signal_id] = a.text + " (" + a.value + ")";
            else
                m.alarm_of.erase(a.signal_id);
            break;
        }
        default:
            changed = false;
    }
    if (!redraw_) {
        if (!e.is<ReportBody>()) write(event_readable(e));
        return;
    }
    if (changed) write("\x1b[H\x1b[2J" + screen());
}

std::string ConsoleView::screen() const {
    std::string s = "kovrin-gw watch  (Ctrl-C stops)\n";
    for (const auto& [id, m] : meters_) {
        s += "\n== meter " + std::to_string(id) + "  " + m.port + "  " + m.state;
        if (!m.status.empty()) s += " (" + m.status + ")";
        s += "\n  " + std::to_string(m.cycles) + " cycles, " + counters_text(m.counters) + "\n";
        if (!m.last_error.empty()) s += "  last error: " + m.last_error + "\n";
        for (const auto& [signal, text] : m.alarm_of) s += "  ALARM " + signal + " " + text + "\n";
        if (!m.report_time.empty()) s += "  report of " + m.report_time + "\n";
        s += report_table(m.report);
    }
    return s;
}

void ConsoleView::write(const std::string& text) {
    if (text.empty() || !failure_.empty()) return;
    if (std::fputs(text.c_str(), out_) < 0 || (!redraw_ && std::fputc('\n', out_) == EOF) ||
        std::fflush(out_) != 0)
        failure_ = std::string("cannot write the dashboard: ") + std::strerror(errno);
}

void ConsoleView::finish() {
    if (failure_.empty() && std::fflush(out_) != 0)
        failure_ = std::string("cannot write the dashboard: ") + std::strerror(errno);
}
