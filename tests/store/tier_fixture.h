// Meters whose reports are known from their records alone: a record's
// bytes name its second and meter, and `report_at` gives the 44 values the
// plug-in would report for it (ratios, readings of two and three decimals,
// growing energies, no update time).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gw/store/history_store.h"
#include "gw/store/tier_row.h"

using namespace kovrin::gw;

namespace tiers {
using Clock = std::chrono::system_clock;
// A quarter hour's first second.
constexpr int64_t kT0 = 1989000LL * 900;

inline std::vector<double> report_at(int64_t s, int meter) {
    const double wave = double((s * 7 + meter * 3) % 23);
    std::vector<double> v = {1, 20};
    for (int i = 0; i < 8; ++i) v.push_back(std::round((229.0 + wave / 10 + i) * 100) / 100);
    for (int i = 0; i < 5; ++i) v.push_back(std::round((40.0 + wave / 7 + i) * 1000) / 1000);
    for (int i = 0; i < 12; ++i) v.push_back(std::round((9.0 + wave / 30 - i) * 1000) / 1000);
    for (int i = 0; i < 4; ++i) v.push_back(std::round((0.95 + wave / 1000) * 1000) / 1000);
    v.push_back(std::round((49.95 + wave / 200) * 100) / 100);
    for (int i = 0; i < 3; ++i) v.push_back(std::round((wave + 120 * i) * 10) / 10);
    for (int i = 0; i < 8; ++i) v.push_back(std::round((5000.0 + s * 0.01 + i) * 100) / 100);
    v.push_back(std::nan(""));
    return v;
}

inline std::vector<unsigned char> record_bytes(int64_t s, int meter) {
    std::vector<unsigned char> b(113);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(s >> (8 * i));
    b[8] = static_cast<unsigned char>(meter);
    return b;
}

// The plug-in's part: the values of a stored record.
inline std::vector<double> values_of(const std::vector<unsigned char>& b) {
    if (b.size() != 113) return {};
    int64_t s = 0;
    for (int i = 0; i < 8; ++i) s |= int64_t(b[i]) << (8 * i);
    return report_at(s, b[8]);
}

// The records of each meter in `meters` at second `s` after kT0.
inline std::vector<NewRecord> cycle_at(int64_t s, const std::vector<int>& meters) {
    std::vector<NewRecord> out;
    for (int m : meters) {
        NewRecord r;
        r.device_id = m;
        r.bytes = record_bytes(s, m);
        r.at = Clock::time_point(std::chrono::milliseconds((kT0 + s) * 1000 + 20 * m));
        r.numbers = report_at(s, m);
        out.push_back(std::move(r));
    }
    return out;
}

// Every row of a tier of a meter as stored: period start -> packed row.
inline std::map<int64_t, std::vector<unsigned char>> tier_rows(const HistoryStore& h, Tier tier,
                                                               int meter) {
    std::map<int64_t, std::vector<unsigned char>> out;
    h.tier(tier, meter, 0, INT64_MAX,
           [&](const TierPoint& p) { out[p.start_s] = encode_tier_row(p.row, 0); });
    return out;
}
}  // namespace tiers
