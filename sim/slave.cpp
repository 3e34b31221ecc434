/*
 * Decodes a request frame, acts on the meter and wraps the outcome as a reply with a fault drawn
 * from the slave's plan. answer() drops damaged, foreign or silenced requests before it counts or
 * draws, and hands supported ones to respond(), which reads or pins registers. Broadcast writes
 * take a separate path that neither counts nor draws.
 */
#include "sim/slave.h"

namespace kovrin::sim {

std::optional<Reply> Slave::answer(const Frame& frame) {
    const Decoded d = decode_request(frame);
    if (d.status == Decoded::Truncated || d.status == Decoded::BadCrc) return std::nullopt;
    if (d.request.slave != address_ || silent) return std::nullopt;
    ++served;
    Frame reply;
    if (d.status == Decoded::Unsupported)
        reply = encode_exception(address_, d.request.function, kIllegalFunction);
    else if (d.status == Decoded::Malformed)
        reply = encode_exception(address_, d.request.function, kIllegalValue);
    else
        reply = respond(d.request);

    // Drawn after respond() has run, so a write is pinned or a cycle started even when the fault
    // then drops or replaces the reply.
    const Fault fault = faults_.draw();
    if (fault != Fault::None) ++faults;
    if (fault == Fault::Silent) return std::nullopt;
    if (fault == Fault::Exception)
        reply = encode_exception(address_, d.request.function, kDeviceFailure);
    return Reply{std::move(reply), fault, fault == Fault::Late ? faults_.draw_late_ms() : 0};
}

void Slave::take_broadcast(const Request& r) {
    if (silent || (r.function != kWriteOne && r.function != kWriteMany)) return;
    for (size_t i = 0; i < r.values.size(); ++i)
        meter_.pin(static_cast<uint16_t>(r.address + i), r.values[i]);
}

Frame Slave::respond(const Request& r) {
    switch (r.function) {
        case kReadHolding:
            // Only a read that begins at register 2 starts a cycle; one from 0 that spans 2 does
            // not. Starting comes first, so on_cycle and the reply see the new cycle.
            if (r.address == 2) {
                meter_.start_cycle();
                if (on_cycle) on_cycle();
            }
            return encode_read_reply(address_, meter_.read(r.address, r.count));
        case kWriteOne:
            if (refuse) return encode_write_reply(address_, kWriteOne, r.address, r.values[0] + 1);
            meter_.pin(r.address, r.values[0]);
            return encode_write_reply(address_, kWriteOne, r.address, r.values[0]);
        default:  // kWriteMany
            if (refuse) return encode_write_reply(address_, kWriteMany, r.address, r.count + 1);
            for (size_t i = 0; i < r.values.size(); ++i)
                meter_.pin(static_cast<uint16_t>(r.address + i), r.values[i]);
            return encode_write_reply(address_, kWriteMany, r.address, r.count);
    }
}

}  // namespace kovrin::sim
