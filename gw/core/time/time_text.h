// Times as people write them on a command line and as the history shows
// them: ISO 8601, local time with its offset.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kovrin::gw {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d);

// "2026-12-18T15:11:22+01:00": local time to the second, with its offset;
// with `millis` from 0 to 999, "2026-12-18T15:11:22.042+01:00".
std::string iso_seconds(std::time_t t, int millis = -1);

// iso_seconds(t) for many times close together (a history's rows): the
// local time is looked up once for a span of a minute whose offset is the
// same at both ends, and the times in it are counted from that.
class IsoSeconds {
public:
    const std::string& operator()(std::time_t t);

private:
    bool in_span(std::time_t t) const { return known_ && t >= from_ && t <= to_; }
    void look_up(std::time_t t);

    bool known_ = false;
    std::time_t from_ = 0, to_ = 0;
    int64_t shift_ = 0;  // local wall time less t, in seconds
    char zone_[8] = "";  // "+hh:mm"
    std::string text_;
};

// Seconds since 1970 of a time as the history command and the history API
// take it, one grammar for both:
//   "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]" or the same with a "T", each
//   optionally followed by "Z" or an offset (+HH:MM, +HHMM, up to 23:59);
//   without an offset the time is local;
//   epoch seconds ("1767225600");
//   before `now_s` (default: now): "-3600" seconds, "-90s", "-15m", "-1h", "-7d",
//   "-1y" (365 days).
// Nothing when it is none of these.
std::optional<int64_t> parse_time_text(const std::string& text,
                                       std::optional<int64_t> now_s = std::nullopt);

// Seconds of a span written as relative times are, without the minus:
// "90s", "15m", "24h", "30d", "10y" (a number alone is seconds).
std::optional<int64_t> parse_duration_text(const std::string& text);

}  // namespace kovrin::gw
