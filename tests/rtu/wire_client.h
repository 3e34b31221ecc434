// A bare master that shows the bytes a simulator puts on its link: the far
// end of its pseudo-terminal, or a TCP connection.
#pragma once

#include <string>

#include "sim/frame.h"

using namespace kovrin;

class WireClient {
public:
    // `kind` and `where` as the simulator printed them ("pty", "/dev/pts/3").
    WireClient(const std::string& kind, const std::string& where);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Sends `request`; every byte that comes back until the link has been
    // quiet for `quiet_ms` (nothing when none came within `first_ms`).
    sim::Frame exchange(const sim::Frame& request, int first_ms = 2000, int quiet_ms = 30);

private:
    int fd_ = -1;
};

// A Modbus TCP request: MBAP header with `transaction` and the PDU of `rtu`.
sim::Frame mbap_request(uint16_t transaction, const sim::Frame& rtu);
