/*
 * Runs the meter's polling round as a chain of requests. RefreshStatus queues the first block;
 * process_payload copies each reply into the record and queues the next, until the last block
 * calls RoundDone. The member step ties a reply to its request, so it is set before the request is
 * queued, and writes use the same member.
 */
#include "meter/kovrin.h"

#include "meter/polling.h"

Kovrin::Kovrin() : write_result(-1), write_expected(-1) {
    device_type = "kovrin";
    baud_rate = 9600;
    slave_id = 1;
}

Kovrin::~Kovrin() = default;

int Kovrin::InitSetting(const Json::Value& config) {
    record.device_id = static_cast<uint32_t>(DataId());
    return UniDataDevice::InitSetting(config);
}

int Kovrin::RefreshStatus() {
    SMDSPDevice::RefreshStatus();
    step = kPollBlocks[0].step;
    modbus_read_registers(kPollBlocks[0].first, kPollBlocks[0].count);
    return 1;
}

int Kovrin::process_payload(SPModbus::tab_type, unsigned) {
    // Replies to writes are told apart by step: 206 and 210 lie outside the 11 to 16 of the
    // polling blocks.
    if (step == 206 || step == 210) return confirm_write();
    for (int i = 0; i < kPollBlockCount; ++i) {
        const PollBlock& b = kPollBlocks[i];
        if (step != b.step) continue;
        // Two bytes per register: the 13 registers from 4096 fill the 26 bytes from ua to i_n.
        std::memcpy(reinterpret_cast<unsigned char*>(&record) + b.offset, tab_reg,
                    static_cast<size_t>(b.count) * sizeof(uint16_t));
        if (i + 1 == kPollBlockCount) {
            RoundDone();
            return 0;
        }
        const PollBlock& next = kPollBlocks[i + 1];
        step = next.step;
        modbus_read_registers(next.first, next.count);
        return 1;
    }
    return 1;
}
