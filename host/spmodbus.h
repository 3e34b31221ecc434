// Modbus master base of the gateway framework. Requests are queued; the
// framework performs them and hands each reply to process_payload (or a
// failed exchange to on_error).
#pragma once

#include <cstdint>
#include <iostream>

#include "host/spdevice.h"

struct ModbusLink;

class SPModbus : public SMDSPDevice {
public:
    using tab_type = uint16_t*;
    static constexpr int kTabWords = 128;  // the largest Modbus read is 125 registers

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& config) override;
    int process(unsigned char* data, unsigned length) override;
    bool IsProcessing() override;

    virtual int process_payload(tab_type regs, unsigned count) = 0;
    virtual int on_error() {
        std::cout << "SPModbus get error" << std::endl;
        return 0;
    }

    int modbus_read_registers(int first, int count);
    int modbus_write_register(int reg, int value);
    int modbus_write_registers(int first, int count, const unsigned short* values);

    // Framework side: the link that performs the queued requests.
    ModbusLink& link() { return *link_; }

    int step = 0;
    uint16_t tab_reg[kTabWords] = {};
    uint8_t slave_id = 0;  // none: the device sets its slave address

private:
    ModbusLink* link_;
};
