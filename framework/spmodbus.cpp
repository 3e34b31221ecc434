#include "host/spmodbus.h"

#include <algorithm>
#include <cstring>

#include "framework/link.h"
#include "framework/rtu_transport.h"

SPModbus::SPModbus() : link_(new ModbusLink) {}
SPModbus::~SPModbus() { delete link_; }

namespace {
bool read_int(const Json::Value& config, const char* key, int& out) {
    const Json::Value& v = config[key];
    if (v.isNull()) return true;
    if (!v.isInt()) return false;  // also refuses integers beyond int
    out = v.asInt();
    return true;
}
}  // namespace

int SPModbus::InitSetting(const Json::Value& config) {
    if (!config.isObject()) return 0;
    RtuSettings rtu;
    rtu.baud = baud_rate;
    rtu.slave = slave_id;
    rtu.parity = "NOE"[parity];
    bool good = read_int(config, "baud", rtu.baud) && read_int(config, "slave", rtu.slave) &&
                read_int(config, "timeout_ms", rtu.response_timeout_ms) &&
                read_int(config, "byte_timeout_ms", rtu.byte_timeout_ms) &&
                read_int(config, "pause_ms", rtu.pause_ms);
    const Json::Value& par = config["parity"];
    if (!par.isNull()) {
        const std::string p = par.isString() ? par.asString() : std::string();
        if (p == "N" || p == "E" || p == "O")
            rtu.parity = p[0];
        else
            good = false;
    }
    if (rtu.baud <= 0 || rtu.slave < 0 || rtu.slave > 247 || rtu.response_timeout_ms <= 0)
        good = false;
    if (!good) {
        link_->last_error = "bad serial settings";
        return -1;
    }
    baud_rate = rtu.baud;
    slave_id = static_cast<uint8_t>(rtu.slave);
    parity = rtu.parity == 'E' ? PARITY_EVEN : rtu.parity == 'O' ? PARITY_ODD : PARITY_NONE;
    const Json::Value& port = config["port"];
    if (port.isString() && !link_->transport) {
        rtu.port = port.asString();
        link_->transport = make_rtu_transport(rtu);
    }
    return 0;
}

int SPModbus::process(unsigned char*, unsigned) { return 0; }

bool SPModbus::IsProcessing() { return link_->pending.has_value(); }

int SPModbus::modbus_read_registers(int first, int count) {
    if (count < 1 || count > 125) return -1;
    link_->pending = ModbusRequest{ModbusRequest::Read, first, count, {}};
    return 0;
}

int SPModbus::modbus_write_register(int reg, int value) {
    link_->pending = ModbusRequest{ModbusRequest::WriteOne, reg, 1, {static_cast<uint16_t>(value)}};
    return 0;
}

int SPModbus::modbus_write_registers(int first, int count, const unsigned short* values) {
    if (count < 1 || count > 123 || !values) return -1;
    ModbusRequest req{ModbusRequest::WriteMany, first, count, {}};
    req.values.resize(static_cast<size_t>(count));
    std::memcpy(req.values.data(), values, req.values.size() * sizeof(uint16_t));
    link_->pending = std::move(req);
    return 0;
}

bool ModbusLink::service(SPModbus& dev) {
    if (!pending) return false;
    ModbusRequest req = std::move(*pending);
    pending.reset();
    ++counters.requests;
    ModbusReply reply = ModbusReply::failed("no transport");
    if (transport) {
        switch (req.kind) {
            case ModbusRequest::Read:
                reply = transport->read_registers(req.first, req.count);
                break;
            case ModbusRequest::WriteOne:
                reply = transport->write_register(req.first, req.values.at(0));
                break;
            case ModbusRequest::WriteMany:
                reply = transport->write_registers(req.first, req.values);
                break;
        }
    }
    switch (reply.kind) {
        case ModbusReply::Ok: {
            ++counters.replies;
            const size_t n = std::min<size_t>(reply.words.size(), SPModbus::kTabWords);
            std::copy_n(reply.words.begin(), n, dev.tab_reg);
            last_payload_result = dev.process_payload(dev.tab_reg, static_cast<unsigned>(n));
            break;
        }
        case ModbusReply::Failed:
            ++counters.errors;
            last_error = reply.error;
            if (on_failure) on_failure(reply.error);
            dev.on_error();
            break;
        case ModbusReply::Silent:
            ++counters.silent;
            break;
    }
    return true;
}
