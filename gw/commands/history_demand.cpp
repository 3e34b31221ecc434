/*
 * Writes the demand of one meter or of all stored meters as CSV rows through the data stream. The
 * time range is settled once, then each meter is queried in turn with the same range and the same
 * source of record values. Every quarter in the answer becomes one row, even when it has no demand
 * figure.
 */
#include "gw/commands/history_demand.h"

#include <chrono>
#include <cmath>
#include <memory>

#include "gw/commands/data_stream.h"
#include "gw/commands/scaled_on_demand.h"
#include "gw/core/time/time_text.h"

namespace kovrin::gw {

namespace {
// NaN stands for a quarter without a figure and leaves the cell empty, so "nan" never reaches the
// CSV.
std::string kw_cell(double kw) {
    if (std::isnan(kw)) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", kw);
    return buf;
}

// The quarter's marks: energy's, and "peak" for the month's highest.
std::string marks_of(const DemandSeries& d, size_t q) {
    // Marks are joined by spaces, not commas, so that they stay within the one CSV column.
    std::string out;
    for (const auto& m : energy_marks(d.quarters[q])) out += (out.empty() ? "" : " ") + m;
    for (const MonthPeak& p : d.peaks)
        if (p.quarter == q) out += out.empty() ? "peak" : " peak";
    return out;
}
}  // namespace

void print_demand(FILE* out, const HistoryStore& store, int device, int64_t since_s,
                  int64_t until_s, const std::string& plugin_path) {
    put_data_line(out, "device_id,start,end,demand_kw,marks");
    const RecordValues values = values_scaled_when_asked(plugin_path);
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    DemandQuery q;
    q.now_ms = now_ms;
    // The query's end lies one second past the last second wanted. INT64_MAX is tested first
    // because adding one to it would overflow.
    q.until_s = until_s == INT64_MAX ? now_ms / 1000 + 1 : until_s + 1;
    q.since_s = since_s;
    // The month is the one holding the last second wanted, not the one after it: an end at
    // 23:59:59 on 31 March starts the range in March.
    if (since_s == INT64_MIN)
        q.since_s = local_periods(PeriodKind::Month, q.until_s - 1, q.until_s, 1)[0].start_s;
    const std::vector<int> meters = device >= 0 ? std::vector<int>{device} : store.meters();
    for (int id : meters) {
        q.device_id = id;
        // quarters and kw are parallel: the same index i picks a quarter's period, its figure and
        // its marks below.
        const DemandSeries d = store.demand(q, values);
        for (size_t i = 0; i < d.quarters.size(); ++i) {
            const LocalPeriod& p = d.quarters[i].period;
            put_data_line(out, std::to_string(id) + "," +
                                   iso_seconds(static_cast<std::time_t>(p.start_s)) + "," +
                                   iso_seconds(static_cast<std::time_t>(p.end_s)) + "," +
                                   kw_cell(d.kw[i]) + "," + marks_of(d, i));
        }
    }
}

}  // namespace kovrin::gw
