/*
 * Turns a time into ISO 8601 text with the local offset, and parses such text back into epoch
 * seconds. The parser moves one index through the string with small helpers that advance it as
 * they match, then checks the ranges of the fields. Text without a zone goes through mktime and so
 * depends on the process's time zone; text with one is computed by arithmetic alone.
 */
#include "gw/core/time_text.h"

#include <cstdio>
#include <cstdlib>

std::string iso_seconds(std::time_t t, int millis) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32], fraction[8] = "", zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    if (millis >= 0 && millis <= 999) std::snprintf(fraction, sizeof fraction, ".%03d", millis);
    std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
    char out[56];
    // strftime gives the offset without a colon, so it is split after its third character: "+0100"
    // becomes "+01" and "00", printed as "+01:00".
    std::snprintf(out, sizeof out, "%s%s%.3s:%s", date, fraction, zone, zone + 3);
    return out;
}

namespace {
// Reads `n` digits at `at`; false when they are not all digits.
bool digits(const std::string& s, size_t& at, int n, int& out) {
    if (at + static_cast<size_t>(n) > s.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i, ++at) {
        if (s[at] < '0' || s[at] > '9') return false;
        out = out * 10 + (s[at] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian), in 64 bits.
int64_t days_from_civil(int64_t y, int m, int d) {
    // January and February count to the year before, which puts a leap day at the end of the
    // counted year. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306 and doe 135080;
    // 584388 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool expect(const std::string& s, size_t& at, char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}
}  // namespace

std::optional<int64_t> parse_time_text(const std::string& s) {
    size_t at = 0;
    std::tm tm{};
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(s, at, 4, year) || !expect(s, at, '-') || !digits(s, at, 2, month) ||
        !expect(s, at, '-') || !digits(s, at, 2, day))
        return std::nullopt;
    if (at < s.size() && (s[at] == 'T' || s[at] == ' ')) {
        ++at;
        if (!digits(s, at, 2, hour) || !expect(s, at, ':') || !digits(s, at, 2, minute))
            return std::nullopt;
        if (at < s.size() && s[at] == ':' && !(++at, digits(s, at, 2, second))) return std::nullopt;
    }
    // The month is tested before days_in_month is called, because that indexes its table with
    // month - 1.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    if (at == s.size()) {
        // -1 leaves it to mktime to find out whether summer time applies on that date.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        return static_cast<int64_t>(t);
    }
    int offset = 0;
    if (s[at] == 'Z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        const int sign = s[at++] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(s, at, 2, oh)) return std::nullopt;
        if (at < s.size() && s[at] == ':') ++at;
        if (!digits(s, at, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    // The offset is local time less UTC, so it is subtracted: 12:00+01:00 is 11:00 UTC.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}
