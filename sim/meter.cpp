#include "sim/meter.h"

#include <set>
#include <string>

#include "sim/register_map.h"

namespace kovrin::sim {

Meter::Meter(std::unique_ptr<Profile> profile)
    : profile_(std::move(profile)), regs_(65536, 0), start_(std::chrono::steady_clock::now()) {
    refresh();
}

void Meter::start_cycle() {
    ++cycle_;
    // Pins wait until here so that the current snapshot stays as it is.
    for (const auto& [reg, value] : pending_) pinned_[reg] = value;
    pending_.clear();
    refresh();
}

void Meter::refresh() {
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
    profile_->fill(regs_, t.count());
    if (pinned_.empty()) return;
    std::set<uint16_t> set;
    for (const auto& [reg, value] : pinned_) {
        regs_[reg] = value;
        set.insert(reg);
    }
    derive_registers(regs_, set);
}

std::vector<uint16_t> Meter::read(uint16_t first, uint16_t count) const {
    std::vector<uint16_t> out;
    // The 32-bit counter can pass 65535 and the mask wraps it: first 65535 with count 2 reads
    // 65535, then 0.
    for (uint32_t a = first; a < uint32_t(first) + count; ++a) out.push_back(regs_[a & 0xffff]);
    return out;
}

std::string Meter::snapshot_json() const {
    std::string s = "{";
    for (uint16_t a : mapped_addresses()) {
        if (s.size() > 1) s += ',';
        s += '"' + std::to_string(a) + "\":" + std::to_string(regs_[a]);
    }
    return s + "}";
}

}  // namespace kovrin::sim
