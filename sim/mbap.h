// Modbus TCP application data units: the MBAP header (transaction, protocol
// 0, length, unit) and the PDU. Requests are handed to the slave as RTU
// frames, so that one slave serves every link alike.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/frame.h"

namespace kovrin::sim {

struct MbapRequest {
    uint16_t transaction = 0;
    Frame rtu;  // unit, PDU, CRC
};

// Moves the complete requests at the front of `stream` to `out`. Units of
// another protocol are skipped. false when the stream cannot be Modbus TCP
// (a length outside 2..254): the connection is to be dropped.
bool take_mbap(Frame& stream, std::vector<MbapRequest>& out);

// The Modbus TCP form of an RTU reply: its unit and PDU behind a header.
Frame mbap_reply(uint16_t transaction, const Frame& rtu);

}  // namespace kovrin::sim
