// One serial device and the Modbus RTU exchanges on it (libmodbus). Masters
// on the same port share one line, so the silence between frames holds for
// every meter on the bus. The port is opened when first needed and reopened
// after it was lost.
#pragma once

#include <modbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/rtu_transport.h"

class RtuLine {
public:
    // Says what is wrong with a reply, or nothing when it is the answer.
    using Check = std::function<std::string(const std::vector<uint8_t>& reply)>;

    // The line of `settings.port`; its first user's speed and framing hold.
    static std::shared_ptr<RtuLine> attach(const RtuSettings& settings);
    ~RtuLine();
    RtuLine(const RtuLine&) = delete;
    RtuLine& operator=(const RtuLine&) = delete;

    // Sends `request` (slave address and PDU) and takes the reply (whole
    // frame, CRC checked). Empty result: `check` accepted the reply.
    // Otherwise the reason, and the line has been drained.
    std::string exchange(const RtuSettings& who, const std::vector<uint8_t>& request,
                         std::vector<uint8_t>& reply, const Check& check);
    bool open(std::string& why);
    void close();

private:
    using Clock = std::chrono::steady_clock;
    explicit RtuLine(const RtuSettings& settings);
    bool open_locked(std::string& why);
    void close_locked();
    void keep_silence(const RtuSettings& who);
    void drain(const RtuSettings& who);
    std::string failure(int err, const RtuSettings& who);

    std::mutex mutex_;
    RtuSettings line_;
    modbus_t* ctx_ = nullptr;
    bool connected_ = false;
    std::chrono::microseconds char_time_;
    Clock::time_point quiet_since_;
};
