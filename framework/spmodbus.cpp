/*
 * Gives a device its Modbus master as a queue with a single slot. The request methods do no I/O
 * and only store into link_->pending; ModbusLink::service later takes the request, runs it on the
 * transport with repeats, and hands the outcome back through process_payload or on_error.
 * InitSetting merges the device's own line fields with the JSON configuration and builds the
 * transport. ModbusLink::read is a direct exchange beside that slot, and both paths share the
 * counters through count.
 */
#include "host/spmodbus.h"

#include <algorithm>
#include <cstring>

#include "framework/line_settings.h"
#include "framework/line_transport.h"
#include "framework/link.h"

using namespace kovrin::framework;

SPModbus::SPModbus() : link_(new ModbusLink) {}
SPModbus::~SPModbus() { delete link_; }

int SPModbus::InitSetting(const Json::Value& config) {
    if (!config.isNull() && !config.isObject()) {
        link_->last_error = "the device configuration is not a JSON object";
        return -1;
    }
    LineSettings s;
    // 0: the device gave none, the line's own default holds.
    if (baud_rate > 0) s.serial.baud = baud_rate;
    // parity serves as an index here: 0 gives N, 1 gives O and 2 gives E.
    s.serial.parity = "NOE"[parity];
    if (slave_id > 0) s.slave = slave_id;
    int retries = link_->retries;
    const std::string why = read_line_settings(config, s, retries);
    if (!why.empty()) {
        link_->last_error = "bad line settings: " + why;
        return -1;
    }
    baud_rate = s.serial.baud;
    slave_id = static_cast<uint8_t>(s.slave);
    parity = s.serial.parity == 'E'   ? PARITY_EVEN
             : s.serial.parity == 'O' ? PARITY_ODD
                                      : PARITY_NONE;
    link_->retries = retries;
    const Json::Value& port = config["port"];
    // An existing transport is kept, so a second InitSetting does not move the device to another
    // port.
    if (port.isString() && !link_->transport) {
        s.port = port.asString();
        std::string bad;
        link_->transport = make_line_transport(s, bad);
        if (!link_->transport) {
            link_->last_error = "bad port: " + bad;
            return -1;
        }
    }
    return 0;
}

int SPModbus::process(unsigned char*, unsigned) { return 0; }

bool SPModbus::IsProcessing() { return link_->pending.has_value(); }

int SPModbus::modbus_read_registers(int first, int count) {
    // 125 registers is the Modbus limit for one read. An accepted request replaces one still
    // pending.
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
    // The values are copied, so the caller's array need not outlive the call.
    std::memcpy(req.values.data(), values, req.values.size() * sizeof(uint16_t));
    link_->pending = std::move(req);
    return 0;
}

bool ModbusLink::service(SPModbus& dev) {
    if (!pending) return false;
    ModbusRequest req = std::move(*pending);
    // Emptied before the exchange and the callbacks, so that process_payload or on_error can queue
    // the next request without losing it.
    pending.reset();
    ++counters.requests;
    const auto perform = [&]() {
        if (!transport) return ModbusReply::failed("no transport");
        switch (req.kind) {
            case ModbusRequest::WriteOne:
                return transport->write_register(req.first, req.values.at(0));
            case ModbusRequest::WriteMany:
                return transport->write_registers(req.first, req.values);
            case ModbusRequest::Read:
                break;
        }
        return transport->read_registers(req.first, req.count);
    };
    // A failed exchange is repeated (the line was drained) before it counts.
    ModbusReply reply = perform();
    int repeats = 0;
    // Silent and Skipped are not repeated. With retries at 2 there are at most three exchanges,
    // still counted as one request.
    while (reply.kind == ModbusReply::Failed && repeats < retries) {
        ModbusReply again = perform();
        ++repeats;
        ++counters.retries;
        // A skipped repeat brings no new answer, so the earlier failure stays the result.
        if (again.kind == ModbusReply::Skipped) break;
        reply = std::move(again);
    }
    if (reply.kind == ModbusReply::Failed && repeats > 0)
        reply.error +=
            " (after " + std::to_string(repeats) + (repeats == 1 ? " retry)" : " retries)");
    count(reply);
    if (reply.kind == ModbusReply::Ok) {
        // Words beyond kTabWords are dropped. A shorter reply leaves the rest of tab_reg as it
        // was, so only the first n words are new.
        const size_t n = std::min<size_t>(reply.words.size(), SPModbus::kTabWords);
        std::copy_n(reply.words.begin(), n, dev.tab_reg);
        last_payload_result = dev.process_payload(dev.tab_reg, static_cast<unsigned>(n));
    } else if (reply.kind == ModbusReply::Failed) {
        dev.on_error();
    }
    // True means a request was taken, whatever its outcome; Silent and Skipped replies reach
    // neither callback.
    return true;
}

ModbusReply ModbusLink::read(int first, int words) {
    ++counters.requests;
    ModbusReply reply =
        transport ? transport->read_registers(first, words) : ModbusReply::failed("no transport");
    count(reply);
    return reply;
}

void ModbusLink::count(const ModbusReply& reply) {
    switch (reply.kind) {
        case ModbusReply::Ok:
            ++counters.replies;
            break;
        case ModbusReply::Failed:
            ++counters.errors;
            ++counters.by_kind.at(index_of(reply.error_kind));
            // A later success does not clear this text.
            last_error = reply.error;
            if (on_failure) on_failure(reply.error);
            break;
        case ModbusReply::Silent:
            ++counters.silent;
            break;
        case ModbusReply::Skipped:
            break;
    }
}
