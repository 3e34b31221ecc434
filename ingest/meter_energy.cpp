/*
 * Writes a gateway's energy figures as CSV text, one line per meter and period. energy_csv lists
 * the meters, loads each one's minute readings into a ScratchHistory and asks that store for the
 * energy of the periods, so the sums are made by the store and only the formatting is done here. A
 * scratch store serves one meter and is removed before the next meter is taken. The header and the
 * cells both follow energy_counter_rows, which keeps the columns aligned.
 */
#include "ingest/meter_energy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "gw/core/plugin/report_values.h"
#include "gw/core/time/time_text.h"
#include "gw/store/history_store.h"
#include "ingest/minute_rows.h"

namespace kovrin::ingest {

namespace {
constexpr size_t kMaxPeriods = 40000;
constexpr size_t kChunk = 5000;

// NaN is the one value unequal to itself. It gives an empty cell, so a missing figure can't be
// read as zero.
std::string number_cell(double v, int decimals) {
    if (v != v) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A history of the runner's own, in a folder removed with it, holding one
// row per reading.
class ScratchHistory {
public:
    explicit ScratchHistory(int device, const std::vector<Reading>& readings) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and is
        // copied into dir_ only afterwards.
        char dir[] = "/tmp/kovrin-ingest-energy-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("no temporary folder for the energy");
        dir_ = dir;
        store_ = std::make_unique<gw::HistoryStore>(dir_ + "/history.db");
        store_->keep_values_sparsely(false);
        std::vector<gw::NewRecord> rows;
        for (const Reading& r : readings) {
            gw::NewRecord n;
            n.device_id = device;
            n.bytes.assign(1, 0);
            n.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(r.ms));
            n.numbers = r.values;
            rows.push_back(std::move(n));
            // The exchange leaves rows empty for the next chunk: 12000 readings are added as 5000,
            // 5000 and, after the loop, 2000.
            if (rows.size() == kChunk) store_->add(std::exchange(rows, {}));
        }
        if (!rows.empty()) store_->add(rows);
    }
    ~ScratchHistory() {
        // Members are destroyed only after this body, so the store is reset by hand to be gone
        // before its folder is deleted.
        store_.reset();
        (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    const gw::HistoryStore& store() const { return *store_; }

private:
    std::string dir_;
    std::unique_ptr<gw::HistoryStore> store_;
};
}  // namespace

std::string energy_csv(Pg& db, const EnergyRequest& req) {
    const auto& rows = gw::report_value_rows();
    std::string out = "device_id,period,start,end";
    for (size_t row : gw::energy_counter_rows())
        out += std::string(",") + rows[row].key + " (" + rows[row].unit + ")";
    out += ",gap_s,marks\n";
    for (int device : gateway_meters(db, req.gateway, req.device)) {
        const std::vector<Reading> readings = minute_readings(db, {req.gateway, device});
        if (readings.empty()) continue;
        const ScratchHistory h(device, readings);
        gw::EnergyQuery q;
        q.device_id = device;
        // The end is one second past the current whole second, so now_ms 5400 gives 6 and the
        // present moment is covered.
        q.periods = gw::local_periods(req.kind, readings.front().ms / 1000, req.now_ms / 1000 + 1,
                                      kMaxPeriods);
        q.gap_ms = req.gap_ms;
        q.now_ms = req.now_ms;
        for (const gw::PeriodEnergy& e : h.store().energy(q, {})) {
            std::string line = std::to_string(device) + "," + e.period.label + "," +
                               gw::iso_seconds(std::time_t(e.period.start_s)) + "," +
                               gw::iso_seconds(std::time_t(e.period.end_s));
            for (size_t c = 0; c < e.growth.size(); ++c)
                line += "," + number_cell(e.growth[c], rows[gw::energy_counter_rows()[c]].decimals);
            std::string marks;
            for (const auto& m : gw::energy_marks(e)) marks += (marks.empty() ? "" : " ") + m;
            out += line + "," + std::to_string(e.gap_ms / 1000) + "," + marks + "\n";
        }
    }
    return out;
}

}  // namespace kovrin::ingest
