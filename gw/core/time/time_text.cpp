/*
 * Converts between Unix seconds and ISO 8601 text, and reads durations. iso_seconds() asks the C
 * library for every text, while IsoSeconds looks the zone up once for a span of 60 seconds and
 * does the calendar arithmetic itself, going back to iso_seconds() where no such span can be had.
 * In the other direction the dashes in the text choose between relative, epoch and calendar forms,
 * and malformed input gives nullopt. A calendar time without a zone is taken as the process's
 * local time.
 */
#include "gw/core/time/time_text.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kovrin::gw {

std::string iso_seconds(std::time_t t, int millis) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32], fraction[8] = "", zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    // A value outside 0 to 999 leaves the fraction out.
    if (millis >= 0 && millis <= 999) std::snprintf(fraction, sizeof fraction, ".%03d", millis);
    std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
    char out[56];
    // "%.3s" takes sign and hours and `zone + 3` the minutes: "+0530" becomes "+05:30".
    std::snprintf(out, sizeof out, "%s%s%.3s:%s", date, fraction, zone, zone + 3);
    return out;
}

int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 counts as year 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
    // 719468 is 0.
    return era * 146097 + doe - 719468;
}

namespace {
// The local wall time of `tm` as seconds since 1970 of its own calendar.
int64_t wall_seconds(const std::tm& tm) {
    return days_from_civil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) * 86400 +
           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Years 1000 to 9999, the ones that fill exactly four digits.
bool four_digit_year(const std::tm& tm) { return tm.tm_year >= -900 && tm.tm_year <= 8099; }

// `n` decimal digits of `v` at `at`.
void put_digits(char* at, int64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}
}  // namespace

// A span whose both ends keep one offset and one shift from UTC (a leap
// second of a "right/" zone shifts it) has no change of either inside: a
// zone changes its offset months apart, never twice within a minute.
void IsoSeconds::look_up(std::time_t t) {
    // Cleared first, so that each early return below sends operator() to iso_seconds().
    known_ = false;
    constexpr std::time_t kSpan = 59;
    // Keeps t + kSpan from overflowing.
    if (t > std::numeric_limits<std::time_t>::max() - kSpan) return;
    const std::time_t end = t + kSpan;
    std::tm a{}, b{};
    if (!localtime_r(&t, &a) || !localtime_r(&end, &b)) return;
    if (!four_digit_year(a) || !four_digit_year(b) || a.tm_gmtoff != b.tm_gmtoff) return;
    // What is added to a Unix time to get the wall clock, 3600 in a zone one hour ahead of UTC.
    shift_ = wall_seconds(a) - t;
    if (wall_seconds(b) - end != shift_) return;
    // As strftime's %z: whole minutes of the offset.
    long minutes = a.tm_gmtoff / 60;
    // The sign is taken off before dividing: an offset of -5400 s is -90 minutes and prints as
    // "-01:30".
    const char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    std::snprintf(zone_, sizeof zone_, "%c%02ld:%02ld", sign, minutes / 60 % 100, minutes % 60);
    from_ = t;
    to_ = end;
    known_ = true;
}

// The reference is to a member string that the next call overwrites.
const std::string& IsoSeconds::operator()(std::time_t t) {
    if (!in_span(t)) look_up(t);
    if (!known_) return text_ = iso_seconds(t);
    const int64_t wall = static_cast<int64_t>(t) + shift_;
    // Rounds down also before 1970, where plain division would round toward zero: a wall of -1
    // gives day -1 and second 86399.
    const int64_t days = wall >= 0 ? wall / 86400 : -((-wall + 86399) / 86400);
    const int64_t secs = wall - days * 86400;
    // Civil from days (H. Hinnant's algorithm).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    char out[32] = "0000-00-00T00:00:00";
    put_digits(out, year, 4);
    put_digits(out + 5, month, 2);
    put_digits(out + 8, day, 2);
    put_digits(out + 11, secs / 3600, 2);
    put_digits(out + 14, secs / 60 % 60, 2);
    put_digits(out + 17, secs % 60, 2);
    // The 19 characters of date and time without the terminator; the zone kept by look_up()
    // follows.
    text_.assign(out, 19);
    return text_.append(zone_);
}

namespace {
// Reads `n` digits at `at`; false when they are not all digits.
bool digits(const std::string& s, size_t& at, int n, int& out) {
    // Checked up front, so the loop cannot run past the end. On a wrong character `at` may already
    // have moved.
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
    // `month` must be 1 to 12, as it indexes the table.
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
    // Twelve digits are enough for kMaxSeconds, 316224000000, and keep `v` far from overflow.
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
    // At most one suffix is taken: "1h" leaves "1" with unit 3600, and a lone "h" leaves an empty
    // number, which count() refuses.
    for (const Unit& u : kUnits)
        if (number.back() == u.suffix) {
            number.pop_back();
            unit = u.seconds;
            break;
        }
    const auto n = count(number);
    // Dividing the limit instead of multiplying first avoids overflow; with 'y' the largest number
    // is 10027.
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
    // A leading dash means relative to now, a dash further on a date, and no dash at all epoch
    // seconds.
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
            // At most nine digits are passed over; a tenth is left standing and fails the zone
            // check below.
            const size_t first = ++at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - first < 9) ++at;
            if (at == first) return std::nullopt;
        }
    }
    // The month is tested before days_in_month() uses it. Second 60 is let through for leap
    // seconds and counts as the first second of the next minute.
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
        // Lets mktime decide whether summer time applies on that date.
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
        // The colon is optional, so "+0530" and "+05:30" read alike.
        if (at < s.size() && s[at] == ':') ++at;
        if (!digits(s, at, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    // The offset is subtracted because a zone ahead of UTC reaches the same wall time earlier:
    // 05:30 at "+05:30" is 19800 - 19800, midnight UTC.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}
}  // namespace

}  // namespace kovrin::gw
