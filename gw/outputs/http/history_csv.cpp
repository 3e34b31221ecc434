#include "gw/outputs/http/history_csv.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "gw/core/events/json_line.h"
#include "gw/core/plugin/report_values.h"

namespace kovrin::gw {

namespace {
std::string local_time(int64_t ms) {
    return iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}
}  // namespace

std::string history_csv(const HistoryRequest& req, const HistorySeries& s) {
    const auto& rows = report_value_rows();
    std::string out = "time";
    for (size_t f : req.fields) out += std::string(",") + rows[f].key;
    out += '\n';
    for (size_t p = 0; p < s.t_ms.size(); ++p) {
        out += local_time(s.t_ms[p]);
        for (size_t f = 0; f < req.fields.size(); ++f) {
            out += ',';
            const float v = p < s.values[f].size() ? s.values[f][p] : NAN;
            if (!std::isfinite(v)) continue;
            char buf[32];
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
        }
        out += '\n';
    }
    return out;
}

std::string energy_csv(const std::vector<PeriodEnergy>& periods) {
    const auto& rows = report_value_rows();
    std::string out = "period,start,end";
    for (size_t row : energy_counter_rows()) out += std::string(",") + rows[row].key;
    out += ",gap_s,marks\n";
    for (const PeriodEnergy& e : periods) {
        out += e.period.label + "," + local_time(e.period.start_s * 1000) + "," +
               local_time(e.period.end_s * 1000);
        for (size_t c = 0; c < e.growth.size(); ++c) {
            out += ',';
            if (!std::isfinite(e.growth[c])) continue;
            char num[64];
            std::snprintf(num, sizeof num, "%.*f", rows[energy_counter_rows()[c]].decimals,
                          e.growth[c]);
            out += num;
        }
        std::string marks;
        for (const auto& m : energy_marks(e)) marks += (marks.empty() ? "" : " ") + m;
        out += "," + std::to_string(e.gap_ms / 1000) + "," + marks + "\n";
    }
    return out;
}

}  // namespace kovrin::gw
