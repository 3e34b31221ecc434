// Stored records of one meter over a time range, in engineering units, for
// plotting: at most kMaxPoints rows are picked (the first row of each time
// bucket, buckets aligned to whole steps so that the same rows come back as
// the range moves on) and only those are scaled, through the plug-in's own
// report. Rows stored with their report's values need no scaling; others
// are scaled once and kept by the history (gw/store/scaled_values.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gw/core/time/local_periods.h"
#include "gw/store/scaled_values.h"

namespace kovrin::gw {

class Plugin;

struct HistoryRequest {
    int64_t since_s = 0;
    int64_t until_s = 0;         // exclusive
    int64_t step_s = 1;          // after widening to kMaxPoints buckets
    std::vector<size_t> fields;  // rows of report_value_rows()
};

constexpr int64_t kMaxPoints = 2000;
// With a step of whole quarter hours, a leap year of them.
constexpr int64_t kMaxTierPoints = 366 * 96;

// Reads ?since=&until=&fields=&step= (missing: the last hour, every numeric
// value). A step of whole minutes reads the rows per minute, of whole
// quarter hours the rows per quarter hour (up to kMaxTierPoints of them),
// and the records after the tier's newest row. Times as parse_time_text reads them, relative ones
// before `now_s`. False with a reason for a bad request.
bool parse_history_request(const std::map<std::string, std::string>& params, int64_t now_s,
                           HistoryRequest& out, std::string& error);

struct HistorySeries {
    std::vector<int64_t> t_ms;
    std::vector<std::vector<float>> values;  // per field, per point
    size_t scaled_now = 0;                   // rows scaled for this answer
};

struct EnergyRequest {
    PeriodKind kind = PeriodKind::Day;
    std::vector<LocalPeriod> periods;
    int64_t gap_ms = 15 * 60 * 1000;
    int64_t now_ms = 0;
};

constexpr size_t kMaxPeriods = 400;

// Reads ?period=day|week|month&since=&until=&gap= (minutes). Missing: days,
// until now, the last 31 days or 12 weeks or months up to it. At most
// kMaxPeriods periods. False with a reason for a bad request.
bool parse_energy_request(const std::map<std::string, std::string>& params, int64_t now_ms,
                          EnergyRequest& out, std::string& error);

struct DemandRequest {
    int64_t since_s = 0, until_s = 0;  // quarter hours that begin in [since_s, until_s)
    int64_t now_ms = 0;
};

// A leap year of quarter hours.
constexpr int64_t kMaxDemandPoints = 366 * 96;

// Reads ?since=&until= (the quarter hours from that of since to that of
// until; missing: this local month, up to now). False with
// a reason for a bad request.
bool parse_demand_request(const std::map<std::string, std::string>& params, int64_t now_ms,
                          DemandRequest& out, std::string& error);

class HistoryReader {
public:
    // `path`: the history database; throws std::runtime_error when it cannot
    // be opened.
    HistoryReader(const std::string& path, const Plugin& plugin);
    ~HistoryReader();

    HistorySeries read(int device_id, const HistoryRequest& req) const;
    // The answer as JSON: {"device_id", "since_ms", "until_ms", "step_s",
    // "fields": [...], "t": [...], "series": {key: [...]}}.
    static std::string to_json(int device_id, const HistoryRequest& req,
                               const HistorySeries& series);

    // Energy per period; rows stored without values are scaled now.
    std::vector<PeriodEnergy> energy(int device_id, const EnergyRequest& req) const;
    // {"device_id", "period", "gap_s", "counters": [{key, label, unit}],
    //  "periods": [{"label", "start_ms", "end_ms", KEY: growth or null, ...,
    //  "gap_s", "marks": [...]}]}
    static std::string energy_json(int device_id, const EnergyRequest& req,
                                   const std::vector<PeriodEnergy>& periods);

    // Demand per quarter hour and each month's highest.
    DemandSeries demand(int device_id, const DemandRequest& req) const;
    // {"device_id", "unit": "kW", "t": [start_ms, ...], "kw": [kW or null, ...],
    //  "peaks": [{"month", "start_ms", "kw"}]}
    static std::string demand_json(int device_id, const DemandSeries& series);

private:
    RecordValues record_values() const;
    std::vector<const HistoryPoint*> scale(std::vector<HistoryPoint>& points) const;

    std::string path_;
    const Plugin& plugin_;
    std::unique_ptr<ScaledValues> db_;  // one connection, its page cache kept warm
    mutable std::mutex mutex_;
};

}  // namespace kovrin::gw
