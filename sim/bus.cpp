/*
 * Routes each request by its first byte, the address: 0 goes to every slave and gets no reply,
 * another value only to the slave it names. An empty frame or an absent address yields no reply,
 * as on a silent line.
 */
#include "sim/bus.h"

namespace kovrin::sim {

Slave& Bus::add(uint8_t address, std::unique_ptr<Profile> profile, uint32_t seed) {
    auto& node = nodes_[address];
    // Adding at an address already in use replaces the node, which ends references and pointers to
    // its former slave.
    node = std::make_unique<Node>(std::move(profile), seed, address);
    return node->slave;
}

std::optional<Reply> Bus::answer(const Frame& request) {
    if (request.empty()) return std::nullopt;
    if (request[0] == 0) {
        const Decoded d = decode_request(request);
        if (d.status == Decoded::Ok)
            for (auto& [address, node] : nodes_) node->slave.take_broadcast(d.request);
        return std::nullopt;
    }
    Slave* slave = find(request[0]);
    return slave ? slave->answer(request) : std::nullopt;
}

Slave* Bus::find(uint8_t address) {
    const auto it = nodes_.find(address);
    return it == nodes_.end() ? nullptr : &it->second->slave;
}

std::vector<Slave*> Bus::slaves() {
    std::vector<Slave*> out;
    for (auto& [address, node] : nodes_) out.push_back(&node->slave);
    return out;
}

uint64_t Bus::served() const {
    uint64_t n = 0;
    for (const auto& [address, node] : nodes_) n += node->slave.served;
    return n;
}

uint64_t Bus::faults() const {
    uint64_t n = 0;
    for (const auto& [address, node] : nodes_) n += node->slave.faults;
    return n;
}

}  // namespace kovrin::sim
