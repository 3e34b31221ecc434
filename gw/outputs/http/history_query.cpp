/*
 * Turns query parameters into checked requests for history, energy or demand, runs them against
 * the history database and writes the answers as JSON. A parser fills a request, a HistoryReader
 * method answers it from ScaledValues, and a static function renders the result with that same
 * request or device. Records stored without their values go through the plug-in on the way. Two
 * locks are involved: each reader's mutex_ covers one whole query, and the shared scale_mutex
 * covers use of the plug-in. Where both are held, mutex_ is taken first.
 */
#include "gw/outputs/http/history_query.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "gw/core/events/json_line.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/plugin/record_scaler.h"
#include "gw/core/plugin/report_values.h"
#include "gw/core/time/time_text.h"
#include "gw/store/history_store.h"

namespace kovrin::gw {

namespace {
// One scratch device at a time, whichever request asks.
std::mutex scale_mutex;

// A record of distinct bytes: how the plug-in scales it identifies its scaling.
std::string probe_signature(const RecordScaler& scaler) {
    std::vector<unsigned char> probe(plugin_tables::kRecordSize);
    // 7 shares no factor with 256, so the bytes repeat only after 256 of them: 3, 10, 17 and so
    // on.
    for (size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<unsigned char>(i * 7 + 3);
    ReportNumbers n;
    // A refusal is a signature too, so a plug-in that refuses the probe still compares equal to
    // itself. The caller holds scale_mutex.
    if (!scaler.scale(probe, n)) return "refused";
    std::string sig;
    for (double v : n.numbers) sig += json_real(v) + ",";
    return sig;
}

// Accepts an optional minus and digits, with no plus sign or spaces. The limit of 18 characters
// keeps v below 10^18, so the multiplication cannot overflow an int64_t. On failure `out` keeps
// its value.
bool parse_int(const std::string& s, int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = s[0] == '-' ? -v : v;
    return true;
}

// The history command's grammar (parse_time_text), relative to the request.
bool parse_time(const std::string& s, int64_t now_s, int64_t& out) {
    const auto t = parse_time_text(s, now_s);
    if (t) out = *t;
    return t.has_value();
}

// The shortest text that reads back as the same float; null when not finite.
void append_float(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest form of a float needs far fewer than 32 characters, so the result's error code
    // needs no check. to_chars writes no terminating zero, hence the append up to r.ptr.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Null means the parameter is missing, while an empty one gives a pointer to an empty string. The
// pointer leads into the map and lives only as long as its entry.
const std::string* param(const std::map<std::string, std::string>& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() ? nullptr : &it->second;
}
}  // namespace

bool parse_history_request(const std::map<std::string, std::string>& params, int64_t now_s,
                           HistoryRequest& out, std::string& error) {
    // Filled locally and moved to `out` at the end, so a rejected request leaves the caller's
    // object as it was.
    HistoryRequest r;
    // The end is exclusive; the extra second lets in rows stamped with the current second.
    r.until_s = now_s + 1;
    if (const auto* u = param(params, "until"); u && !parse_time(*u, now_s, r.until_s)) {
        error = "until: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    // Counted back from until, not from now: with until=-1d and no since, the hour that ended a
    // day ago is read. It must therefore follow the parsing of until.
    r.since_s = r.until_s - 3600;
    if (const auto* s = param(params, "since"); s && !parse_time(*s, now_s, r.since_s)) {
        error = "since: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    if (r.since_s >= r.until_s) {
        error = "since must come before until";
        return false;
    }
    r.step_s = 1;
    if (const auto* st = param(params, "step");
        st && (!parse_int(*st, r.step_s) || r.step_s < 1 || r.step_s > 366LL * 86400)) {
        error = "step: whole seconds, 1 or more";
        return false;
    }
    const int64_t span = r.until_s - r.since_s;
    // The requested step chooses the cap, before any widening: 900 or 1800 may give 35136 points,
    // 60 or 1000 only 2000.
    const int64_t cap = r.step_s % 900 == 0 ? kMaxTierPoints : kMaxPoints;
    // Rounds up to the smallest step that fits the span into cap buckets. The default hour with
    // step 1 gives (3600 + 1999) / 2000 = 2, so the step becomes 2; a step already wide enough
    // stays.
    if (const int64_t widest = (span + cap - 1) / cap; r.step_s < widest) {
        // Widened past the span that keeps values with its first row, to
        // whole such spans: the buckets then start with stored values.
        const int64_t valued = HistoryStore::kValuesEveryMs / 1000;
        r.step_s = widest > valued ? (widest + valued - 1) / valued * valued : widest;
    }
    const auto& rows = report_value_rows();
    const auto* f = param(params, "fields");
    if (!f || f->empty()) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (std::strcmp(rows[i].key, "updated") != 0) r.fields.push_back(i);
    } else {
        size_t start = 0;
        // The comparison is <= so that a trailing comma still yields a last, empty key to look up.
        // For "ua" the start moves from 0 to 3, past the size of 2, and the loop ends.
        while (start <= f->size()) {
            size_t comma = f->find(',', start);
            if (comma == std::string::npos) comma = f->size();
            const std::string key = f->substr(start, comma - start);
            const ReportValueRow* row = report_value_row(key);
            if (!row || key == "updated") {
                error = "fields: no value \"" + key + "\"";
                return false;
            }
            // The request holds indexes into report_value_rows(), so the row found must be an
            // element of that same table for the subtraction to be valid.
            r.fields.push_back(static_cast<size_t>(row - rows.data()));
            start = comma + 1;
        }
    }
    out = std::move(r);
    return true;
}

bool parse_energy_request(const std::map<std::string, std::string>& params, int64_t now_ms,
                          EnergyRequest& out, std::string& error) {
    EnergyRequest r;
    r.now_ms = now_ms;
    const int64_t now_s = now_ms / 1000;
    if (const auto* p = param(params, "period"); p && !parse_period_kind(*p, r.kind)) {
        error = "period: day, week or month";
        return false;
    }
    int64_t until = now_s;
    if (const auto* u = param(params, "until"); u && !parse_time(*u, now_s, until)) {
        error = "until: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    // By default the last 31 days, 12 weeks or 12 months, today's included.
    const size_t count = r.kind == PeriodKind::Day ? 31 : 12;
    // Reaches back a little further than the default count needs: 85 days for 12 weeks of 84, 373
    // for 12 months of at most 366. The surplus is cut off below.
    const int64_t days = r.kind == PeriodKind::Day ? 32 : r.kind == PeriodKind::Week ? 85 : 373;
    int64_t since = until - days * 86400;
    const auto* s = param(params, "since");
    if (s && !parse_time(*s, now_s, since)) {
        error = "since: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    if (since > until) {
        error = "since must not come after until";
        return false;
    }
    int64_t gap_min = 15;
    if (const auto* g = param(params, "gap");
        g && (!parse_int(*g, gap_min) || gap_min < 1 || gap_min > 7 * 24 * 60)) {
        error = "gap: whole minutes, 1 to 10080";
        return false;
    }
    r.gap_ms = gap_min * 60000;
    // until + 1 brings in the period that begins exactly at until. Asking for one period more than
    // allowed makes an excess visible to the check below without listing them all.
    r.periods = local_periods(r.kind, since, until + 1, kMaxPeriods + 1);
    // Only a default range is trimmed, and from the front, so the newest periods stay. With an
    // explicit since, too many periods are an error instead.
    if (!s && r.periods.size() > count)
        r.periods.erase(r.periods.begin(), r.periods.end() - static_cast<long>(count));
    if (r.periods.size() > kMaxPeriods) {
        error = "more than " + std::to_string(kMaxPeriods) + " periods: narrow since and until";
        return false;
    }
    out = std::move(r);
    return true;
}

HistoryReader::~HistoryReader() = default;

HistoryReader::HistoryReader(const std::string& path, const Plugin& plugin)
    : path_(path), plugin_(plugin), db_(std::make_unique<ScaledValues>(path)) {
    std::string signature;
    {
        // The lock covers only the plug-in's work and is released before the database is touched.
        std::lock_guard<std::mutex> hold(scale_mutex);
        signature = probe_signature(RecordScaler(plugin_));
    }
    db_->check_scaling(signature);
}

// Rows stored without their values are scaled through the plug-in now.
std::vector<const HistoryPoint*> HistoryReader::scale(std::vector<HistoryPoint>& points) const {
    // These pointers lead into `points`, so the vector must not grow or move its elements while
    // they are in use.
    std::vector<const HistoryPoint*> fresh;
    std::lock_guard<std::mutex> hold(scale_mutex);
    const RecordScaler scaler(plugin_);
    for (HistoryPoint& p : points) {
        if (!p.numbers.empty()) continue;
        ReportNumbers n;
        // A refused row keeps its empty numbers: it is neither stored nor shown, and a later read
        // tries it again.
        if (!scaler.scale(p.data, n)) continue;
        p.numbers.assign(n.numbers.begin(), n.numbers.end());
        fresh.push_back(&p);
    }
    return fresh;
}

namespace {
HistorySeries series_of(const std::vector<HistoryPoint>& points, const HistoryRequest& req) {
    HistorySeries out;
    out.values.resize(req.fields.size());
    for (const HistoryPoint& p : points) {
        // Skipping the whole row keeps t_ms and every values[f] equally long. A row that has
        // values but too few of them gets NaN for the missing field, which the JSON shows as null.
        if (p.numbers.empty()) continue;
        out.t_ms.push_back(p.t * 1000);
        for (size_t f = 0; f < req.fields.size(); ++f) {
            const size_t i = req.fields[f];
            out.values[f].push_back(i < p.numbers.size() ? p.numbers[i] : std::nanf(""));
        }
    }
    return out;
}
}  // namespace

HistorySeries HistoryReader::read(int device_id, const HistoryRequest& req) const {
    std::lock_guard<std::mutex> one_at_a_time(mutex_);
    // Whole minutes or quarter hours from their tier, the rest from the records.
    std::vector<HistoryPoint> points;
    int64_t from = req.since_s;
    // This is the step after widening. 300 reads the minute tier, 1800 the quarter-hour tier, and
    // 90 goes straight to the records.
    if (req.step_s % 60 == 0) {
        const Tier tier = req.step_s % 900 == 0 ? Tier::Quarter : Tier::Minute;
        points = db_->pick_tier(tier, device_id, req.since_s, req.until_s, req.step_s,
                                kMaxTierPoints, from);
        // pick_tier has moved `from` to where the records take over. Rounding it up to a whole
        // step avoids a second row for a bucket the tier has begun: 1000 with step 300 becomes
        // 1200.
        if (!points.empty())
            from = std::max(from, (from + req.step_s - 1) / req.step_s * req.step_s);
    }
    if (from < req.until_s) {
        auto rest = db_->pick(device_id, from, req.until_s, req.step_s, kMaxTierPoints);
        points.insert(points.end(), std::make_move_iterator(rest.begin()),
                      std::make_move_iterator(rest.end()));
    }
    const auto fresh = scale(points);
    // Storing the new values only saves later work, so a HistoryError is dropped here; other
    // exceptions still reach the caller.
    try {
        db_->keep(fresh);
    } catch (const HistoryError&) {
        // Kept another time; the answer does not depend on it.
    }
    HistorySeries out = series_of(points, req);
    out.scaled_now = fresh.size();
    return out;
}

RecordValues HistoryReader::record_values() const {
    // The function captures this reader and must not outlive it. It locks scale_mutex for each
    // record, so other requests can scale in between, and a caller already holding that mutex
    // would deadlock. A refused record gives an empty vector.
    return [this](const std::vector<unsigned char>& record) {
        std::lock_guard<std::mutex> hold(scale_mutex);
        ReportNumbers n;
        if (!RecordScaler(plugin_).scale(record, n)) return std::vector<double>{};
        return n.numbers;
    };
}

bool parse_demand_request(const std::map<std::string, std::string>& params, int64_t now_ms,
                          DemandRequest& out, std::string& error) {
    DemandRequest r;
    r.now_ms = now_ms;
    const int64_t now_s = now_ms / 1000;
    // The quarter hour holding `until` is the last.
    r.until_s = now_s;
    if (const auto* u = param(params, "until"); u && !parse_time(*u, now_s, r.until_s)) {
        error = "until: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    // From here on the end is exclusive, so a quarter hour that begins exactly at until is
    // included. The month lookup below takes the second back off to find the month holding until.
    ++r.until_s;
    r.since_s = local_periods(PeriodKind::Month, r.until_s - 1, r.until_s, 1)[0].start_s;
    if (const auto* s = param(params, "since"); s && !parse_time(*s, now_s, r.since_s)) {
        error = "since: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    if (r.since_s > r.until_s) {
        error = "since must not come after until";
        return false;
    }
    // Whole quarter hours in the range: 31 days give 2976, and a leap year's 35136 are still
    // allowed.
    if ((r.until_s - r.since_s) / 900 > kMaxDemandPoints) {
        error = "more than " + std::to_string(kMaxDemandPoints) +
                " quarter hours: narrow since and until";
        return false;
    }
    out = r;
    return true;
}

DemandSeries HistoryReader::demand(int device_id, const DemandRequest& req) const {
    // Held through the whole query, during which the database may call back into record_values();
    // that callback takes scale_mutex but not mutex_.
    std::lock_guard<std::mutex> one_at_a_time(mutex_);
    DemandQuery q;
    q.device_id = device_id;
    q.since_s = req.since_s;
    q.until_s = req.until_s;
    q.now_ms = req.now_ms;
    return db_->demand(q, record_values());
}

std::string HistoryReader::demand_json(int device_id, const DemandSeries& d) {
    std::string t = "[", kw = "[", peaks = "[";
    for (size_t i = 0; i < d.quarters.size(); ++i) {
        if (i) {
            t += ',';
            kw += ',';
        }
        t += std::to_string(d.quarters[i].period.start_s * 1000);
        // Narrowed to float so that the shortest text stays short: 12.299999999999999 is written
        // as 12.3. A value that is not finite becomes null, which keeps kw in step with t.
        append_float(kw, static_cast<float>(d.kw[i]));
    }
    for (const MonthPeak& p : d.peaks) {
        // The text starts as "[", so a length above 1 means an entry is already there. p.quarter
        // indexes d.quarters and gives the peak's start.
        if (peaks.size() > 1) peaks += ',';
        std::string v;
        append_float(v, static_cast<float>(p.kw));
        peaks += JsonLine()
                     .str("month", p.month.label)
                     .num("start_ms", d.quarters[p.quarter].period.start_s * 1000)
                     .raw("kw", v)
                     .text();
    }
    return JsonLine()
        .num("device_id", device_id)
        .str("unit", "kW")
        .raw("t", t + "]")
        .raw("kw", kw + "]")
        .raw("peaks", peaks + "]")
        .text();
}

std::vector<PeriodEnergy> HistoryReader::energy(int device_id, const EnergyRequest& req) const {
    std::lock_guard<std::mutex> one_at_a_time(mutex_);
    const RecordValues values = record_values();
    EnergyQuery q;
    q.device_id = device_id;
    q.periods = req.periods;
    q.gap_ms = req.gap_ms;
    q.now_ms = req.now_ms;
    return db_->energy(q, values);
}

std::string HistoryReader::energy_json(int device_id, const EnergyRequest& req,
                                       const std::vector<PeriodEnergy>& periods) {
    const auto& rows = report_value_rows();
    std::string counters = "[";
    for (size_t row : energy_counter_rows()) {
        const ReportValueRow& r = rows[row];
        if (counters.size() > 1) counters += ',';
        counters += JsonLine().str("key", r.key).str("label", r.label).str("unit", r.unit).text();
    }
    std::string list = "[";
    for (const PeriodEnergy& e : periods) {
        if (list.size() > 1) list += ',';
        JsonLine line;
        line.str("label", e.period.label)
            .num("start_ms", e.period.start_s * 1000)
            .num("end_ms", e.period.end_s * 1000);
        // growth runs parallel to energy_counter_rows(), so position c names both the counter and
        // its growth.
        for (size_t c = 0; c < e.growth.size(); ++c) {
            const ReportValueRow& r = rows[energy_counter_rows()[c]];
            // Stays "null" unless the growth is finite; otherwise it is rounded to the row's own
            // decimals, so 12.346 with two decimals gives 12.35.
            char num[64] = "null";
            if (std::isfinite(e.growth[c]))
                std::snprintf(num, sizeof num, "%.*f", r.decimals, e.growth[c]);
            line.raw(r.key, num);
        }
        std::string marks = "[";
        for (const auto& m : energy_marks(e))
            marks += (marks.size() > 1 ? "," : "") + json_quote(m);
        // This gap_s belongs to the period, while the one in the outer object repeats the limit
        // requested. Both drop part seconds: 90500 ms gives 90.
        line.num("gap_s", e.gap_ms / 1000).raw("marks", marks + "]");
        list += line.text();
    }
    return JsonLine()
        .num("device_id", device_id)
        .str("period", period_kind_name(req.kind))
        .num("gap_s", req.gap_ms / 1000)
        .raw("counters", counters + "]")
        .raw("periods", list + "]")
        .text();
}

std::string HistoryReader::to_json(int device_id, const HistoryRequest& req,
                                   const HistorySeries& s) {
    const auto& rows = report_value_rows();
    std::string fields = "[", series = "{", t = "[";
    // `s` must come from this same request, because s.values is indexed by the position in
    // req.fields.
    for (size_t f = 0; f < req.fields.size(); ++f) {
        const ReportValueRow& r = rows[req.fields[f]];
        if (f) {
            fields += ',';
            series += ',';
        }
        fields += JsonLine().str("key", r.key).str("label", r.label).str("unit", r.unit).text();
        series += json_quote(r.key) + ":[";
        for (size_t p = 0; p < s.values[f].size(); ++p) {
            if (p) series += ',';
            append_float(series, s.values[f][p]);
        }
        series += ']';
    }
    for (size_t p = 0; p < s.t_ms.size(); ++p) {
        if (p) t += ',';
        t += std::to_string(s.t_ms[p]);
    }
    // The step reported is the one used after widening, so a client can see that it got coarser
    // rows than it asked for. The brackets opened at the top are closed here.
    return JsonLine()
        .num("device_id", device_id)
        .num("since_ms", req.since_s * 1000)
        .num("until_ms", req.until_s * 1000)
        .num("step_s", req.step_s)
        .raw("fields", fields + "]")
        .raw("t", t + "]")
        .raw("series", series + "}")
        .text();
}

}  // namespace kovrin::gw
