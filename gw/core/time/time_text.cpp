#include "gw/core/time/time_text.h"

#include <cstdio>
#include <cstdlib>

namespace kovrin::gw {

std::string iso_seconds(std::time_t t, int millis) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32], fraction[8] = "", zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    if (millis >= 0 && millis <= 999) std::snprintf(fraction, sizeof fraction, ".%03d", millis);
    std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
    char out[56];
    std::snprintf(out, sizeof out, "%s%s%.3s:%s", date, fraction, zone, zone + 3);
    return out;
}

int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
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

bool expect(const std::string& s, size_t& at, char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}
}  // namespace

namespace {
// The largest span a relative time or epoch seconds may name: ten thousand
// years, far inside 64 bits after any unit.
constexpr int64_t kMaxSeconds = 10000LL * 366 * 86400;

struct Unit {
    char suffix;
    int64_t seconds;
};
const Unit kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'y', 365 * 86400}};

// Digits only, without sign or leading zeros beyond "0", at most kMaxSeconds.
std::optional<int64_t> count(const std::string& s) {
    if (s.empty() || s.size() > 12 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > kMaxSeconds) return std::nullopt;
    return v;
}

// "3600", "1h": seconds.
std::optional<int64_t> span(std::string number) {
    if (number.empty()) return std::nullopt;
    int64_t unit = 1;
    for (const Unit& u : kUnits)
        if (number.back() == u.suffix) {
            number.pop_back();
            unit = u.seconds;
            break;
        }
    const auto n = count(number);
    if (!n || *n > kMaxSeconds / unit) return std::nullopt;
    return *n * unit;
}

// "-3600", "-1h": seconds before now.
std::optional<int64_t> relative(const std::string& s, int64_t now_s) {
    if (s.size() < 2 || s[0] != '-') return std::nullopt;
    const auto n = span(s.substr(1));
    if (!n) return std::nullopt;
    return now_s - *n;
}

std::optional<int64_t> calendar(const std::string& s);
}  // namespace

std::optional<int64_t> parse_duration_text(const std::string& s) { return span(s); }

std::optional<int64_t> parse_time_text(const std::string& s, std::optional<int64_t> now_s) {
    if (!s.empty() && s[0] == '-')
        return relative(s, now_s ? *now_s : static_cast<int64_t>(std::time(nullptr)));
    if (s.find('-') == std::string::npos) return count(s);
    return calendar(s);
}

namespace {
std::optional<int64_t> calendar(const std::string& s) {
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
        const bool with_seconds = at < s.size() && s[at] == ':';
        if (with_seconds && !(++at, digits(s, at, 2, second))) return std::nullopt;
        // A fraction of the second, as the history shows it, is dropped.
        if (with_seconds && at < s.size() && s[at] == '.') {
            const size_t first = ++at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - first < 9) ++at;
            if (at == first) return std::nullopt;
        }
    }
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
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}
}  // namespace

}  // namespace kovrin::gw
