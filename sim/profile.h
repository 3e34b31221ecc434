// Where the meter's values come from: a fixed set of registers from a JSON
// file, or a live model of a loaded three-phase feeder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kovrin::sim {

using Registers = std::vector<uint16_t>;  // 65536 words, one per address

class Profile {
public:
    virtual ~Profile() = default;
    // Writes the values at `seconds` since start into `regs`.
    virtual void fill(Registers& regs, double seconds) = 0;
};

// {"registers": {"4096": 22050, ...}}; nullptr with a reason on failure.
std::unique_ptr<Profile> load_profile(const std::string& path, std::string& why);
std::unique_ptr<Profile> make_live_profile(uint32_t seed);

}  // namespace kovrin::sim
