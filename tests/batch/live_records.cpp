/*
 * Builds reproducible batches of one-second records. live_batch loads one register image for each
 * second, and record_of packs it into bytes before the next cycle overwrites it. Sequence number,
 * storage time and the clock inside the record all come from the loop index, so they advance
 * together; the storage time lies 40 to 62 ms after its second.
 */
#include "batch/live_records.h"

#include "sim/profile.h"
#include "sim/register_map.h"

namespace kovrin::batch {

namespace {
constexpr int64_t kStart = 1798761600000;  // 2027-01-01 00:00:00 UTC, in ms

void put_le(std::vector<unsigned char>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The date stays at 1 January and the hour does not wrap, so `second` must be below 86400 to give
// a valid time of day.
std::vector<unsigned char> record_of(uint32_t device_id, const sim::Registers& regs, int second) {
    std::vector<unsigned char> r;
    put_le(r, device_id, 4);
    for (uint16_t address : sim::mapped_addresses()) put_le(r, regs[address], 2);
    // 2027 is 0x07eb, so these two bytes are eb 07.
    put_le(r, 2027, 2);
    const unsigned char stamp[] = {1, 1, static_cast<unsigned char>(second / 3600),
                                   static_cast<unsigned char>(second / 60 % 60),
                                   static_cast<unsigned char>(second % 60)};
    r.insert(r.end(), std::begin(stamp), std::end(stamp));
    return r;
}
}  // namespace

Batch live_batch(uint32_t device_id, size_t count, int64_t first_seq) {
    auto profile = sim::make_live_profile(device_id);
    // One slot for each 16-bit address keeps regs[address] in record_of within range.
    sim::Registers regs(65536, 0);
    Batch b;
    b.device_id = device_id;
    for (size_t i = 0; i < count; ++i) {
        const int second = static_cast<int>(i);
        profile->fill(regs, second);
        Record r;
        r.seq = first_seq + static_cast<int64_t>(i);
        // Stored a little after each cycle's second, as the history does.
        r.stored_ms = kStart + 1000 * second + 40 + (second * 37) % 23;
        r.bytes = record_of(device_id, regs, second);
        b.records.push_back(std::move(r));
    }
    return b;
}

}  // namespace kovrin::batch
