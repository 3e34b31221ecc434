/*
 * Estimates from a configuration alone how much disk its history takes, and words the result for
 * people. history_budget multiplies meters, rows a day and bytes a row for each tier, then divides
 * the size bound by that product. history_budget_lines formats one line per tier from it and
 * closes with the total weighed against the bound. No stored history is opened: the figures are as
 * good as the per-row constants.
 */
#include "gw/commands/history_budget.h"

#include <cstdio>

namespace kovrin::gw {

namespace {
// On disk, per row, from the simulated year of BENCHMARKS.md (pages and
// their slack included).
constexpr double kRecordBytesSparse = 150;
constexpr double kRecordBytesEvery = 350;
constexpr double kMinuteRowBytes = 256;
constexpr double kQuarterRowBytes = 256;

// Uses the largest unit that divides the span without a remainder, so nothing is rounded: 7776000
// s gives "90d", and 5400 s gives "90m" because it is not a whole number of hours.
std::string span_text(int64_t s) {
    if (s <= 0) return "for ever";
    const struct {
        int64_t seconds;
        const char* unit;
    } units[] = {{365 * 86400, "y"}, {86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
    for (const auto& u : units)
        if (s % u.seconds == 0) return std::to_string(s / u.seconds) + u.unit;
    return std::to_string(s) + "s";
}

std::string mb_text(double bytes) {
    char buf[32];
    if (bytes < 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024 * 1024));
    return buf;
}
}  // namespace

std::vector<TierBudget> history_budget(const GwConfig& config, int64_t max_bytes) {
    const double meters = static_cast<double>(config.meters.size());
    // An interval of 0 polls as fast as the line goes: counted as a second.
    const double records = 86400.0 * 1000 / (config.interval_ms > 0 ? config.interval_ms : 1000);
    // Ten meters polled every 1000 ms with sparse values make 864000 rows a day, at 150 bytes each
    // 129600000 bytes; a bound of 1 GiB then holds about 8 days.
    const double record_bytes =
        config.history_values_sparse ? kRecordBytesSparse : kRecordBytesEvery;
    const auto& t = config.history_tiers;
    std::vector<TierBudget> out = {
        {"records", t.raw_keep_s, meters * records * record_bytes, 0},
        {"minutes", t.minute_keep_s, meters * 1440 * kMinuteRowBytes, 0},
        {"quarters", t.quarter_keep_s, meters * 96 * kQuarterRowBytes, 0},
    };
    // With no meters a tier takes nothing a day, and the test keeps that from becoming a division
    // by zero.
    for (TierBudget& b : out)
        b.days_that_fit = b.bytes_a_day > 0 ? static_cast<double>(max_bytes) / b.bytes_a_day : 0;
    return out;
}

std::vector<std::string> history_budget_lines(const GwConfig& config, int64_t max_bytes) {
    std::vector<std::string> out;
    double kept = 0;
    bool for_ever = false;
    char line[160];
    for (const TierBudget& b : history_budget(config, max_bytes)) {
        std::snprintf(line, sizeof line, "%-9s kept %-8s %10s a day, %.0f days fit", b.name,
                      span_text(b.keep_s).c_str(), mb_text(b.bytes_a_day).c_str(), b.days_that_fit);
        out.push_back(line);
        for_ever = for_ever || b.keep_s <= 0;
        // A tier kept 30 days has a keep_s of 2592000 and adds 30 times its daily bytes. One kept
        // for ever has no finite share, so the sum is printed only when for_ever stayed false.
        kept += b.bytes_a_day * static_cast<double>(b.keep_s) / 86400;
    }
    const double bound = static_cast<double>(max_bytes);
    std::snprintf(line, sizeof line, "as kept   %s of %s%s",
                  for_ever ? "grows for ever" : mb_text(kept).c_str(), mb_text(bound).c_str(),
                  for_ever || kept > bound ? ": the oldest records go first, then minutes" : "");
    out.push_back(line);
    return out;
}

}  // namespace kovrin::gw
