/*
 * Runs RTU exchanges over libmodbus on serial ports that several masters may share, one line
 * object per port name. An exchange holds the line's mutex from opening through silence, flush,
 * request and reply to the final check, so masters cannot interleave. Failures come back as text,
 * an empty string meaning success; they either drain the line or, when the device is gone, close
 * it so that the next exchange reopens it. The private helpers expect the mutex to be held already
 * and must not take it again.
 */
#include "framework/rtu_line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace {
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Weak pointers let a line close with its last user; the next attach finds the slot expired and
// builds a new line.
std::map<std::string, std::weak_ptr<RtuLine>>& registry() {
    static std::map<std::string, std::weak_ptr<RtuLine>> lines;
    return lines;
}

bool line_lost(int err) {
    return err == EBADF || err == EIO || err == ENXIO || err == ENODEV || err == ECONNRESET ||
           err == EPIPE;
}

// Splits the time into whole seconds and a rest below one million, the form libmodbus accepts:
// 1500000 us becomes 1 and 500000.
void set_timeout(modbus_t* ctx, int (*setter)(modbus_t*, uint32_t, uint32_t), long us) {
    setter(ctx, static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
}
}  // namespace

std::shared_ptr<RtuLine> RtuLine::attach(const RtuSettings& settings) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    std::weak_ptr<RtuLine>& slot = registry()[settings.port];
    // A line still in use is returned as it is, so the speed and framing of its first user hold
    // and those in later settings are ignored.
    std::shared_ptr<RtuLine> line = slot.lock();
    if (!line) {
        line.reset(new RtuLine(settings));
        slot = line;
    }
    return line;
}

RtuLine::RtuLine(const RtuSettings& s) : line_(s) {
    // One character is a start bit, the data bits, an optional parity bit and the stop bits: 8N1
    // is 10 bits, or 1041 us at 9600 baud. The max keeps a zero speed from dividing by zero.
    const int bits = 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
    char_time_ = std::chrono::microseconds(bits * 1000000L / std::max(s.baud, 1));
    quiet_since_ = Clock::now();
}

RtuLine::~RtuLine() {
    close_locked();
    if (ctx_) modbus_free(ctx_);
}

bool RtuLine::open(std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_locked(why);
}

void RtuLine::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_locked();
}

bool RtuLine::open_locked(std::string& why) {
    if (connected_) return true;
    if (!ctx_) {
        ctx_ = modbus_new_rtu(line_.port.c_str(), line_.baud, line_.parity, line_.data_bits,
                              line_.stop_bits);
        if (!ctx_) {
            why = "bad serial settings for " + line_.port + ": " + modbus_strerror(errno);
            return false;
        }
        // Recovery is ours: libmodbus would reconnect or sleep on its own.
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    }
    if (modbus_connect(ctx_) != 0) {
        why = "cannot open " + line_.port + ": " + modbus_strerror(errno);
        return false;
    }
    connected_ = true;
    // Drops what the driver buffered before the line was ours and starts the silence anew, so the
    // first request also waits the full gap.
    tcflush(modbus_get_socket(ctx_), TCIOFLUSH);
    quiet_since_ = Clock::now();
    return true;
}

void RtuLine::close_locked() {
    // The context outlives the close and is reused by the next connect; only the destructor frees
    // it.
    if (connected_) modbus_close(ctx_);
    connected_ = false;
}

// The 3.5 characters of silence that end a frame (1.75 ms above 19200
// baud), and the pause the meter asks for, since the line was last busy.
void RtuLine::keep_silence(const RtuSettings& who) {
    // At 9600 baud with 8N1 the gap is 3643 us. If it has already passed, the sleep below returns
    // at once.
    const auto gap = line_.baud > 19200 ? std::chrono::microseconds(1750) : char_time_ * 7 / 2;
    const Clock::time_point ready = quiet_since_ + gap + std::chrono::milliseconds(who.pause_ms);
    std::this_thread::sleep_until(ready);
}

// After a failed exchange: wait until the line has been silent for a whole
// response time-out, then drop whatever came in, so that a late reply is
// never taken for the answer to the next request.
void RtuLine::drain(const RtuSettings& who) {
    if (!connected_) return;
    const int fd = modbus_get_socket(ctx_);
    // Bounds the wait on a line that never falls silent: with a time-out of 1000 ms, no new wait
    // starts after 10 s.
    const Clock::time_point give_up =
        Clock::now() + std::chrono::milliseconds(10 * who.response_timeout_ms);
    uint8_t junk[256];
    while (Clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        // Each arrival starts a full time-out again, so only unbroken silence ends the loop
        // normally.
        const int n = poll(&p, 1, who.response_timeout_ms);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            close_locked();
            return;
        }
        const ssize_t got = read(fd, junk, sizeof junk);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            close_locked();
            return;
        }
    }
    tcflush(fd, TCIFLUSH);
    quiet_since_ = Clock::now();
}

std::string RtuLine::failure(int err, const RtuSettings& who) {
    std::string why;
    if (err == ETIMEDOUT)
        why =
            "time-out: no complete reply within " + std::to_string(who.response_timeout_ms) + " ms";
    else if (err == EMBBADCRC)
        why = "bad CRC in the reply";
    else if (err == EMBBADDATA)
        why = "malformed reply";
    else
        why = modbus_strerror(err);
    // The text is built before this point, and the error is passed by value, because closing or
    // draining can change errno. A lost line is not drained, as there is nothing left to read
    // from.
    if (line_lost(err)) {
        close_locked();
        return "serial line " + line_.port + " lost: " + why;
    }
    drain(who);
    return why;
}

std::string RtuLine::exchange(const RtuSettings& who, const std::vector<uint8_t>& request,
                              std::vector<uint8_t>& reply, const Check& check) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    if (!open_locked(why)) return why;
    // The context is shared, so slave and time-outs are set again for every exchange; libmodbus
    // uses the slave to filter replies.
    modbus_set_slave(ctx_, who.slave);
    set_timeout(ctx_, modbus_set_response_timeout, who.response_timeout_ms * 1000L);
    // Unless given, the gap allowed between bytes is four characters but at least 50 ms: 9600 baud
    // gets the 50 ms, while 300 baud with 8N1 gets about 133 ms.
    const long byte_us = who.byte_timeout_ms > 0 ? who.byte_timeout_ms * 1000L
                                                 : std::max<long>(50000, 4 * char_time_.count());
    set_timeout(ctx_, modbus_set_byte_timeout, byte_us);

    keep_silence(who);
    tcflush(modbus_get_socket(ctx_), TCIFLUSH);  // nothing before the request is its answer
    if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) < 0)
        return failure(errno, who);

    uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(ctx_, frame);
    // Set before the result is examined, because a failed reception may have kept the line busy
    // too.
    quiet_since_ = Clock::now();
    if (n < 0) return failure(errno, who);
    if (n == 0) {  // libmodbus read a whole frame addressed from another slave
        drain(who);
        return "reply from another slave";
    }
    reply.assign(frame, frame + n);
    why = check(reply);
    // A refused reply stays in `reply`, so callers must go by the returned text.
    if (!why.empty()) drain(who);
    return why;
}
