// The byte stream under a line's framing: a serial device or a TCP
// connection. Opened, read, written and closed here; the line waits on its
// descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/endpoint.h"

namespace kovrin::framework {

struct SerialSettings {
    int baud = 9600;
    char parity = 'N';
    int data_bits = 8;
    int stop_bits = 1;
    bool rs485 = false;  // the port's RS-485 mode, with the RTS level while sending
    bool rts_up = true;
    int rts_delay_us = 0;
};

bool serial_speed_supported(int baud);

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // False with the reason; `timeout_ms` bounds a connection's set-up.
    virtual bool open(int64_t timeout_ms, std::string& why) = 0;
    virtual void close() = 0;
    virtual int fd() const = 0;  // -1 while closed
    // Bytes written, 0 when the stream would block, -1 (with `error`) when
    // it is lost. A serial device takes a whole RTU frame at once.
    virtual long write_some(const uint8_t* data, size_t size, std::string& error) = 0;
    // Reads what a wait found ready: the bytes read, 0 when the stream has
    // hung up or ended, -1 when nothing was there after all.
    virtual long read_some(uint8_t* into, size_t room);
    // Bytes that came in and were not read yet.
    virtual size_t pending() const;
    // Drops what came in and was not read.
    virtual void drop_input() {}
    // What the stream is called in messages and traces, as configured.
    virtual const std::string& name() const = 0;
    // "serial line " or "connection to ", before the name.
    virtual const char* kind() const = 0;
    // Another name of the same device (serial devices only).
    virtual void also_named(const std::string& /*path*/) {}
};

std::unique_ptr<ByteStream> make_serial_stream(const Endpoint& where, const SerialSettings& s);
std::unique_ptr<ByteStream> make_tcp_stream(const Endpoint& where);

}  // namespace kovrin::framework
