/*
 * Folds scaled records into one row per gateway, device and minute, and reads those rows back as
 * readings. update_minutes merges the batch in memory, merges that into the rows already stored,
 * and writes the finished rows through the temporary table minute_stage. That table must already
 * exist on the connection, and the whole update must run inside one transaction. Columns are
 * matched by position throughout, so the queries, the staged text and the table definition have to
 * change together.
 */
#include "ingest/minute_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

namespace kovrin::ingest {

namespace {
// records is the weight of the mean in later merges. The five vectors share one index per value,
// and NaN in them stands for a missing value.
struct Minute {
    int64_t records = 0;
    int64_t first_ms = 0, last_ms = 0;
    std::vector<double> first, last, mean, low, high;
};

using MinuteKey = std::tuple<std::string, int, int64_t>;  // gateway, device, minute (ms)

// Seventeen significant digits bring a double back unchanged when parse_array reads it, so
// repeated merges don't lose precision in the text form.
std::string array_text(const std::vector<double>& v) {
    std::string out = "{";
    char buf[40];
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i]))
            std::snprintf(buf, sizeof buf, "NaN");
        else
            std::snprintf(buf, sizeof buf, "%.17g", v[i]);
        out += (i ? "," : "") + std::string(buf);
    }
    return out + "}";
}

// Reads what array_text writes, starting past the opening brace. For "{1.5,NaN}" the first item
// ends at 4 and the second runs from 5 to the brace at 8. "{}" gives an empty vector.
std::vector<double> parse_array(const std::string& text) {
    std::vector<double> out;
    size_t at = 1;
    while (at < text.size() && text[at] != '}') {
        const size_t end = std::min(text.find(',', at), text.find('}', at));
        const std::string item = text.substr(at, end - at);
        out.push_back(item == "NaN" ? std::nan("") : std::stod(item));
        at = end + (text[end] == ',' ? 1 : 0);
        if (text[end] == '}') break;
    }
    return out;
}

// A single record is a minute whose first, last, mean, low and high are all its own values, so
// merge is the only code that combines.
Minute one(const ScaledRecord& r) {
    return {1, r.stored_ms, r.stored_ms, r.values, r.values, r.values, r.values, r.values};
}

// The elementwise pick of two values, a missing one (NaN) passed over.
double pick(double a, double b, bool lower) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return lower ? std::min(a, b) : std::max(a, b);
}

// Folds m into `into`. The mean is weighted by the record counts: 3 records with mean 10 and 1
// record with mean 14 give (30 + 14) / 4 = 11. A value missing on one side is taken from the
// other.
void merge(Minute& into, const Minute& m) {
    const size_t n = std::max(into.mean.size(), m.mean.size());
    // Vectors of different lengths are brought to the longer one, the added places reading as
    // missing.
    for (auto* v : {&into.first, &into.last, &into.mean, &into.low, &into.high})
        v->resize(n, std::nan(""));
    for (size_t i = 0; i < n; ++i) {
        const double b = i < m.mean.size() ? m.mean[i] : std::nan("");
        const double a = into.mean[i];
        into.mean[i] = std::isnan(a)   ? b
                       : std::isnan(b) ? a
                                       : (a * double(into.records) + b * double(m.records)) /
                                             double(into.records + m.records);
        into.low[i] = pick(into.low[i], i < m.low.size() ? m.low[i] : b, true);
        into.high[i] = pick(into.high[i], i < m.high.size() ? m.high[i] : b, false);
    }
    if (m.first_ms < into.first_ms) into.first_ms = m.first_ms, into.first = m.first;
    // On equal times the last reading is taken from m, while the first reading above stays with
    // `into`. The order of the arguments therefore matters.
    if (m.last_ms >= into.last_ms) into.last_ms = m.last_ms, into.last = m.last;
    // Added last, because the means above still need the old count.
    into.records += m.records;
}

// unnest pairs the three arrays by position, so the elements at one index form one key. Minutes
// not yet stored give no row.
constexpr const char* kRead = R"(
    SELECT m.gateway, m.device, (extract(epoch FROM m.minute) * 1000)::bigint, m.records,
           m.first_ms, m.first_values, m.last_ms, m.last_values, m.mean, m.low, m.high
    FROM minutes m JOIN unnest($1::text[], $2::integer[], $3::bigint[]) AS k(g, d, t)
      ON m.gateway = k.g AND m.device = k.d
     AND m.minute = timestamptz 'epoch' + k.t * interval '1 ms')";

// The staged rows already include what was stored, so a conflict overwrites the row; adding the
// counts here would count the old records twice.
constexpr const char* kWrite = R"(
    INSERT INTO minutes
    SELECT gateway, device, timestamptz 'epoch' + minute_ms * interval '1 ms', records,
           first_ms, first_values, last_ms, last_values, mean, low, high
    FROM minute_stage ORDER BY gateway, device, minute_ms
    ON CONFLICT (gateway, device, minute) DO UPDATE SET records = excluded.records,
      first_ms = excluded.first_ms, first_values = excluded.first_values,
      last_ms = excluded.last_ms, last_values = excluded.last_values, mean = excluded.mean,
      low = excluded.low, high = excluded.high)";
}  // namespace

void update_minutes(Pg& db, const std::vector<ScaledRecord>& records) {
    std::map<MinuteKey, Minute> fresh;
    for (const ScaledRecord& r : records) {
        // A record without values must not count, or it would add weight to the minute's mean.
        if (r.values.empty()) continue;
        // Rounds down to the start of the minute: 125500 becomes 120000.
        const MinuteKey k{r.meter.gateway, r.meter.device, r.stored_ms - r.stored_ms % 60000};
        auto it = fresh.find(k);
        if (it == fresh.end())
            fresh.emplace(k, one(r));
        else
            merge(it->second, one(r));
    }
    if (fresh.empty()) return;
    std::vector<std::string> g, d, t;
    for (const auto& [k, m] : fresh) {
        g.push_back(std::get<0>(k));
        d.push_back(std::to_string(std::get<1>(k)));
        t.push_back(std::to_string(std::get<2>(k)));
    }
    for (const PgRow& r : db.query(kRead, {array_literal(g), array_literal(d), array_literal(t)})) {
        Minute kept{std::stoll(r[3]),  std::stoll(r[4]),  std::stoll(r[6]),  parse_array(r[5]),
                    parse_array(r[7]), parse_array(r[8]), parse_array(r[9]), parse_array(r[10])};
        // The key is already in fresh, as the query returns only keys it was given. The stored row
        // is the one merged into, so on equal times the batch supplies the last reading.
        Minute& m = fresh[{r[0], std::stoi(r[1]), std::stoll(r[2])}];
        merge(kept, m);
        m = kept;
    }
    std::string staged;
    for (const auto& [k, m] : fresh) {
        append_copy_text(staged, std::get<0>(k));
        staged += '\t' + std::to_string(std::get<1>(k)) + '\t' + std::to_string(std::get<2>(k)) +
                  '\t' + std::to_string(m.records) + '\t' + std::to_string(m.first_ms) + '\t' +
                  array_text(m.first) + '\t' + std::to_string(m.last_ms) + '\t' +
                  array_text(m.last) + '\t' + array_text(m.mean) + '\t' + array_text(m.low) + '\t' +
                  array_text(m.high) + '\n';
    }
    // The stage is emptied at each commit, so without an open transaction the copied rows would be
    // gone before kWrite reads them.
    db.copy_in("COPY minute_stage FROM STDIN", staged);
    db.change(kWrite);
}

const char* minute_stage_sql() {
    return "CREATE TEMP TABLE minute_stage (gateway text, device integer, minute_ms bigint, "
           "records integer, first_ms bigint, first_values float8[], last_ms bigint, "
           "last_values float8[], mean float8[], low float8[], high float8[]) "
           "ON COMMIT DELETE ROWS";
}

std::vector<Reading> minute_readings(Pg& db, const MeterKey& meter) {
    std::vector<Reading> out;
    for (const PgRow& r :
         db.query("SELECT first_ms, first_values, last_ms, last_values FROM minutes "
                  "WHERE gateway = $1 AND device = $2 ORDER BY minute",
                  {meter.gateway, std::to_string(meter.device)})) {
        out.push_back({std::stoll(r[0]), parse_array(r[1])});
        // A minute whose first and last times are the same gives one reading, not the same one
        // twice.
        if (r[2] != r[0]) out.push_back({std::stoll(r[2]), parse_array(r[3])});
    }
    return out;
}

std::vector<int> gateway_meters(Pg& db, const std::string& gateway, int device) {
    std::vector<int> out;
    for (const PgRow& r : db.query("SELECT DISTINCT device FROM minutes WHERE gateway = $1 AND "
                                   "($2 < 0 OR device = $2::integer) ORDER BY device",
                                   {gateway, std::to_string(device)}))
        out.push_back(std::stoi(r[0]));
    return out;
}

}  // namespace kovrin::ingest
