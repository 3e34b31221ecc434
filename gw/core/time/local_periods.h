// Calendar periods of local time (the process's TZ): days from midnight,
// ISO weeks from Monday, months from the first. A period's bounds are the
// first instants of its local days, so a day around a change of the
// clocks lasts 23 or 25 hours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::gw {

enum class PeriodKind { Day, Week, Month };

// "day", "week" or "month"; false for anything else.
bool parse_period_kind(const std::string& text, PeriodKind& out);
const char* period_kind_name(PeriodKind kind);

struct LocalPeriod {
    int64_t start_s = 0;  // Unix seconds of its first instant
    int64_t end_s = 0;    // and of the next period's
    std::string label;    // "2026-12-18", "2026-W51" (ISO week-year), "2026-12"
};

// The periods from the one holding `since_s` to the one holding
// `until_s - 1`, in order; at most `max` of them (the earliest).
std::vector<LocalPeriod> local_periods(PeriodKind kind, int64_t since_s, int64_t until_s,
                                       size_t max);

}  // namespace kovrin::gw
