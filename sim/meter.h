// The meter's register image. Values move only when a cycle starts, so every
// read between two cycle starts sees one snapshot. Values set from outside
// (commands, writes) are kept from the next cycle start on, and what the
// meter derives from them (means, line voltages, totals) follows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/profile.h"

namespace kovrin::sim {

class Meter {
public:
    explicit Meter(std::unique_ptr<Profile> profile);

    void start_cycle();
    uint64_t cycle() const { return cycle_; }

    std::vector<uint16_t> read(uint16_t first, uint16_t count) const;
    // Takes effect at the next cycle start and stays.
    void pin(uint16_t reg, uint16_t value) { pending_[reg] = value; }

    // The mapped registers of the current snapshot, as a JSON object text.
    std::string snapshot_json() const;

private:
    void refresh();

    std::unique_ptr<Profile> profile_;
    Registers regs_;
    std::map<uint16_t, uint16_t> pinned_, pending_;
    std::chrono::steady_clock::time_point start_;
    uint64_t cycle_ = 0;
};

}  // namespace kovrin::sim
