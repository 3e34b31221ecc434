// A bare master on one of the simulator's links: RTU requests, and replies
// framed as the link frames them (Modbus TCP: behind an MBAP header).
#pragma once

#include <string>
#include <vector>

#include "sim/frame.h"
#include "sim/mbap.h"
#include "sim_runs.h"
#include "wire_client.h"

using namespace kovrin;

struct SimLinkKind {
    const char* name;
    std::vector<std::string> args;
};
inline const SimLinkKind kSimLinks[] = {
    {"pty", {}},
    {"rtu+tcp", {"--rtu-tcp", "127.0.0.1:0"}},
    {"tcp", {"--tcp", "127.0.0.1:0"}},
};

class SimMaster {
public:
    explicit SimMaster(const SimProcess& sim) : kind_(sim.kind()), wire_(sim.kind(), sim.where()) {}
    // The bytes that came back for `request` within `first_ms`.
    sim::Frame ask(const sim::Frame& request, int first_ms = 2000) {
        ++transaction_;
        return wire_.exchange(tcp() ? mbap_request(transaction_, request) : request, first_ms);
    }
    // Whatever comes within `first_ms` without asking.
    sim::Frame listen(int first_ms) { return wire_.exchange({}, first_ms); }
    // `reply` as the link frames the answer to the request `back` asks ago.
    sim::Frame framed(const sim::Frame& reply, int back = 0) const {
        return tcp() ? sim::mbap_reply(static_cast<uint16_t>(transaction_ - back), reply) : reply;
    }

private:
    bool tcp() const { return kind_ == "tcp"; }
    std::string kind_;
    WireClient wire_;
    uint16_t transaction_ = 0x100;
};
