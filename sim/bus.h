// Several meters on one RS-485 line, each with its own registers and
// faults. Every slave sees every request; only the one addressed answers,
// and nobody answers a broadcast (address 0).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/faults.h"
#include "sim/meter.h"
#include "sim/slave.h"

namespace kovrin::sim {

class Bus {
public:
    // A meter at `address` (1..247), its values and faults drawn from `seed`.
    Slave& add(uint8_t address, std::unique_ptr<Profile> profile, uint32_t seed);

    std::optional<Reply> answer(const Frame& request);

    // The slave at `address`, or nullptr.
    Slave* find(uint8_t address);
    // Every slave, by address.
    std::vector<Slave*> slaves();
    uint64_t served() const;
    uint64_t faults() const;

private:
    struct Node {
        Node(std::unique_ptr<Profile> profile, uint32_t seed, uint8_t address)
            : meter(std::move(profile)), plan(seed), slave(meter, plan, address) {}
        Meter meter;
        FaultPlan plan;
        Slave slave;
    };
    std::map<uint8_t, std::unique_ptr<Node>> nodes_;
};

}  // namespace kovrin::sim
