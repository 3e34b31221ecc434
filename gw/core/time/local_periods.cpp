#include "gw/core/time/local_periods.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "gw/core/time/time_text.h"

namespace kovrin::gw {

namespace {
struct Civil {
    int64_t y;
    int m, d;
};

Civil civil_of(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int weekday(int64_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }

// The local date of a Unix time, as days since 1970.
int64_t local_days(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return days_from_civil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
}

// The first instant whose local date is `days` or later. Offsets lie within
// -12 h and +14 h, so the instant is within 15 h of that date's UTC midnight;
// bisection finds it whatever the zone's rules (a midnight the clocks skip
// included).
int64_t local_start(int64_t days) {
    int64_t lo = days * 86400 - 15 * 3600;  // local date before `days`
    int64_t hi = days * 86400 + 15 * 3600;  // local date `days` or later
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (local_days(mid) >= days ? hi : lo) = mid;
    }
    return hi;
}

int64_t period_first_day(PeriodKind kind, int64_t days) {
    switch (kind) {
        case PeriodKind::Day:
            return days;
        case PeriodKind::Week:
            return days - weekday(days);
        case PeriodKind::Month: {
            const Civil c = civil_of(days);
            return days_from_civil(c.y, c.m, 1);
        }
    }
    return days;
}

int64_t next_first_day(PeriodKind kind, int64_t first) {
    switch (kind) {
        case PeriodKind::Day:
            return first + 1;
        case PeriodKind::Week:
            return first + 7;
        case PeriodKind::Month: {
            const Civil c = civil_of(first);
            return c.m == 12 ? days_from_civil(c.y + 1, 1, 1) : days_from_civil(c.y, c.m + 1, 1);
        }
    }
    return first + 1;
}

std::string label_of(PeriodKind kind, int64_t first) {
    char buf[32];
    const Civil c = civil_of(first);
    if (kind == PeriodKind::Day) {
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.y), c.m, c.d);
    } else if (kind == PeriodKind::Month) {
        std::snprintf(buf, sizeof buf, "%04lld-%02d", static_cast<long long>(c.y), c.m);
    } else {
        // The ISO week belongs to the year of its Thursday.
        const int64_t thursday = first + 3;
        const int64_t year = civil_of(thursday).y;
        const int64_t week = (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
        std::snprintf(buf, sizeof buf, "%04lld-W%02lld", static_cast<long long>(year),
                      static_cast<long long>(week));
    }
    return buf;
}
}  // namespace

bool parse_period_kind(const std::string& text, PeriodKind& out) {
    for (PeriodKind k : {PeriodKind::Day, PeriodKind::Week, PeriodKind::Month}) {
        if (text == period_kind_name(k)) {
            out = k;
            return true;
        }
    }
    return false;
}

const char* period_kind_name(PeriodKind kind) {
    switch (kind) {
        case PeriodKind::Day:
            return "day";
        case PeriodKind::Week:
            return "week";
        case PeriodKind::Month:
            return "month";
    }
    return "";
}

std::vector<LocalPeriod> local_periods(PeriodKind kind, int64_t since_s, int64_t until_s,
                                       size_t max) {
    std::vector<LocalPeriod> out;
    if (until_s <= since_s) return out;
    int64_t first = period_first_day(kind, local_days(since_s));
    int64_t start = local_start(first);
    while (start < until_s && out.size() < max) {
        const int64_t next = next_first_day(kind, first);
        const int64_t end = local_start(next);
        // A local date the zone skipped altogether makes a period of no length.
        if (end > start) out.push_back({start, end, label_of(kind, first)});
        first = next;
        start = end;
    }
    return out;
}

}  // namespace kovrin::gw
