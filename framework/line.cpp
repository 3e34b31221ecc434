#include "framework/line.h"

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "framework/port_lock.h"
#include "framework/stop.h"
#include "framework/trace.h"

namespace {
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr milliseconds kMaxReopenDelay(30000);
constexpr int kDrainTimeouts = 10;
// After a time-out: two more time-outs of silence, at most 4 s (but never
// less than one time-out).
constexpr int kLateWindowTimeouts = 2;
constexpr milliseconds kLateWindowMax(4000);

struct Speed {
    int baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

const Speed* find_speed(int baud) {
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) return &s;
    return nullptr;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<Line>>& registry() {
    static std::map<std::string, std::weak_ptr<Line>> lines;
    return lines;
}

// Two names of one device are one line.
std::string line_key(const Endpoint& where) {
    if (where.kind != Endpoint::Serial) return where.text;
    char buf[PATH_MAX];
    return realpath(where.path.c_str(), buf) ? std::string(buf) : where.path;
}

std::string plural(size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}
}  // namespace

bool serial_speed_supported(int baud) { return find_speed(baud) != nullptr; }

std::shared_ptr<Line> Line::attach(const Endpoint& where, const SerialSettings& serial) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    std::weak_ptr<Line>& slot = registry()[line_key(where)];
    std::shared_ptr<Line> line = slot.lock();
    if (!line) {
        line.reset(new Line(where, serial));
        slot = line;
    } else if (where.kind == Endpoint::Serial) {
        line->also_named(where.path);
    }
    return line;
}

Line::Line(const Endpoint& where, const SerialSettings& s) : where_(where), serial_(s) {
    names_.push_back(where.path);
    const int64_t bits = 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
    char_time_ = microseconds(bits * 1000000 / std::max(s.baud, 1));
    quiet_since_ = Clock::now();
    next_open_ = quiet_since_;
}

Line::~Line() { close_locked(); }

std::chrono::milliseconds Line::reopen_delay(int failures) {
    const int doublings = std::clamp(failures - 1, 0, 5);
    return std::min(milliseconds(1000) * (1 << doublings), kMaxReopenDelay);
}

// A device known by several names (a link to it, the device itself) is
// opened by the newest name that is there: after a replug the device may
// be another one, while the link follows it.
void Line::also_named(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(std::remove(names_.begin(), names_.end(), path), names_.end());
    names_.insert(names_.begin(), path);
}

bool Line::open(std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) return true;
    return connect(Turn{}, why);
}

void Line::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_locked();
}

// Opens unless the last failure asks to wait; each failed attempt is told
// once, the waits between attempts are skipped turns.
Line::Open Line::open_locked(const Turn& who, adu::Problem& problem) {
    if (fd_ >= 0) return Open::Yes;
    if (open_failures_ > 0 && Clock::now() < next_open_) {
        problem = {ErrorKind::Port, "waiting to open " + where_.text};
        return Open::Waiting;
    }
    std::string why;
    if (connect(who, why)) return Open::Yes;
    const auto wait = reopen_delay(open_failures_);
    problem = {ErrorKind::Port,
               why + " (next attempt in " + std::to_string((wait.count() + 999) / 1000) + " s)"};
    return Open::Failed;
}

bool Line::connect(const Turn& who, std::string& why) {
    const auto give_up = [&](std::string reason) {
        why = std::move(reason);
        close_locked();
        ++open_failures_;
        next_open_ = Clock::now() + reopen_delay(open_failures_);
        return false;
    };
    if (where_.kind == Endpoint::Serial) {
        const auto there = std::find_if(names_.begin(), names_.end(), [](const std::string& p) {
            return access(p.c_str(), F_OK) == 0;
        });
        where_.path = where_.text = there == names_.end() ? names_.front() : *there;
        const Speed* speed = find_speed(serial_.baud);
        if (!speed)
            return give_up(where_.text + ": no serial line runs at " +
                           std::to_string(serial_.baud) + " baud");
        // The lock comes first: a port in use keeps its owner's settings.
        lock_fd_ = lock_port(where_.path, why);
        if (lock_fd_ < 0) return give_up(why);
        ctx_ = modbus_new_rtu(where_.path.c_str(), serial_.baud, serial_.parity, serial_.data_bits,
                              serial_.stop_bits);
        if (!ctx_)
            return give_up("bad serial settings for " + where_.text + ": " +
                           modbus_strerror(errno));
        if (modbus_connect(ctx_) != 0)
            return give_up("cannot open " + where_.text + ": " + modbus_strerror(errno));
        fd_ = modbus_get_socket(ctx_);
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0 || cfgetospeed(&tio) != speed->code)
            return give_up(where_.text + " does not run at " + std::to_string(serial_.baud) +
                           " baud");
        if (serial_.rs485) {
            if (modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0)
                return give_up(where_.text + " has no RS-485 mode: " + modbus_strerror(errno));
            if (modbus_rtu_set_rts(ctx_,
                                   serial_.rts_up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN) != 0 ||
                modbus_rtu_set_rts_delay(ctx_, serial_.rts_delay_us) != 0)
                return give_up(where_.text + " cannot drive RTS: " + modbus_strerror(errno));
        }
        ioctl(fd_, TIOCEXCL);
        tcflush(fd_, TCIOFLUSH);
    } else {
        ctx_ = modbus_new_tcp_pi(where_.host.c_str(), std::to_string(where_.tcp_port).c_str());
        if (!ctx_) return give_up("bad address " + where_.text + ": " + modbus_strerror(errno));
        const int64_t ms = std::clamp<int64_t>(who.response_timeout_ms, 1, 60000);
        modbus_set_response_timeout(ctx_, static_cast<uint32_t>(ms / 1000),
                                    static_cast<uint32_t>(ms % 1000 * 1000));
        if (modbus_connect(ctx_) != 0)
            return give_up("cannot connect to " + where_.text + ": " + modbus_strerror(errno));
        fd_ = modbus_get_socket(ctx_);
    }
    // Recovery is ours: libmodbus would reconnect or sleep on its own.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    open_failures_ = 0;
    quiet_since_ = Clock::now();
    return true;
}

void Line::close_locked() {
    if (ctx_) {
        if (fd_ >= 0) {
            if (where_.kind == Endpoint::Serial) ioctl(fd_, TIOCNXCL);
            modbus_close(ctx_);
        }
        modbus_free(ctx_);
    }
    ctx_ = nullptr;
    fd_ = -1;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

// Sleeps until `events`, the deadline or a stop, whichever comes first;
// looks at least once, also when `until` has passed.
Line::Wait Line::wait_for(short events, Clock::time_point until) const {
    for (;;) {
        if (stop_requested()) return Wait::Stopped;
        const auto left = std::max<microseconds>(
            std::chrono::duration_cast<microseconds>(until - Clock::now()), microseconds(0));
        const timespec ts{static_cast<time_t>(left.count() / 1000000),
                          static_cast<long>(left.count() % 1000000) * 1000};
        pollfd p[2] = {{fd_, events, 0}, {stop_fd(), POLLIN, 0}};
        const int n = ppoll(p, 2, &ts, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wait::Broken;
        }
        if (p[1].revents) return Wait::Stopped;
        if (n > 0) return (p[0].revents & events) ? Wait::Ready : Wait::Broken;
        if (Clock::now() >= until) return Wait::TimedOut;
    }
}

// Reads what a wait found ready: the bytes, 0 when the line has hung up or
// the stream ended, -1 when nothing was there after all.
long Line::read_some(uint8_t* into, size_t room) {
    const ssize_t n = ::read(fd_, into, room);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? -1 : 0;
}

// The 3.5 characters of silence that end a frame (1.75 ms above 19200 baud).
microseconds Line::frame_gap() const {
    return serial_.baud > 19200 ? microseconds(1750) : char_time_ * 7 / 2;
}

microseconds Line::byte_timeout(const Turn& who) const {
    if (who.byte_timeout_ms > 0) return milliseconds(who.byte_timeout_ms);
    return std::max<microseconds>(milliseconds(50), char_time_ * 4);
}

LineReply Line::lost(std::string why) {
    close_locked();
    const char* what = where_.kind == Endpoint::Serial ? "serial line " : "connection to ";
    return {ModbusReply::Failed, {ErrorKind::Port, what + where_.text + " lost: " + why}, {}};
}

milliseconds Line::late_window(int64_t response_timeout_ms) {
    const milliseconds t(response_timeout_ms);
    return std::max(t, std::min(t * kLateWindowTimeouts, kLateWindowMax));
}

ModbusTransport::LineWatch Line::watch() const {
    bool waiting = false;
    std::unique_lock<std::mutex> idle(mutex_, std::try_to_lock);
    if (idle && fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        waiting = poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (waiting) ++watch_.disturbances;
    return watch_;
}

void Line::disturbed() {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    ++watch_.disturbances;
}

// An exception is a whole frame from the slave asked; every other fault may
// be a late or stray frame, and a time-out may be followed by its reply.
LineReply Line::fail(const Turn& who, ErrorKind kind, std::string why) {
    if (kind != ErrorKind::Exception) disturbed();
    drain(who, kind == ErrorKind::Timeout ? late_window(who.response_timeout_ms)
                                          : milliseconds(who.response_timeout_ms));
    return {ModbusReply::Failed, {kind, std::move(why)}, {}};
}

// Bytes nobody asked for: whatever else is on the line is drained too.
LineReply Line::take_unasked(const Turn& who, const char* what) {
    uint8_t buf[adu::kMbapMax];
    size_t total = 0;
    for (;;) {
        const long n = read_some(buf, sizeof buf);
        if (n == 0) return lost("hung up");
        if (n < 0) break;
        trace_frame(where_.text, false, buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        if (wait_for(POLLIN, Clock::now()) != Wait::Ready) break;
    }
    return fail(who, ErrorKind::ExtraBytes, plural(total, "byte") + " " + what);
}

bool Line::send(const Turn& who, const std::vector<uint8_t>& pdu, adu::Problem& problem) {
    if (where_.kind == Endpoint::Serial) {
        const std::vector<uint8_t> frame = adu::rtu_frame(static_cast<uint8_t>(who.slave), pdu);
        trace_frame(where_.text, true, frame.data(), frame.size());
        // libmodbus adds the CRC and drives RTS where the port asks for it.
        if (modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size() - 2)) < 0) {
            problem = lost(modbus_strerror(errno)).problem;
            return false;
        }
        return true;
    }
    const std::vector<uint8_t> frame =
        where_.kind == Endpoint::Tcp
            ? adu::mbap_frame(++transaction_, static_cast<uint8_t>(who.slave), pdu)
            : adu::rtu_frame(static_cast<uint8_t>(who.slave), pdu);
    trace_frame(where_.text, true, frame.data(), frame.size());
    const auto until = Clock::now() + milliseconds(who.response_timeout_ms);
    for (size_t done = 0; done < frame.size();) {
        const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            problem = lost(std::strerror(errno)).problem;
            return false;
        }
        const Wait w = wait_for(POLLOUT, until);
        if (w == Wait::Ready) continue;
        problem = w == Wait::Broken    ? lost("cannot send").problem
                  : w == Wait::Stopped ? adu::Problem{ErrorKind::Other, "stopping"}
                                       : adu::Problem{ErrorKind::Timeout, "time-out sending"};
        if (w == Wait::TimedOut) {
            disturbed();
            close_locked();
        }
        return false;
    }
    return true;
}

LineReply Line::exchange(const Turn& who, const std::vector<uint8_t>& pdu, const Check& check) {
    std::lock_guard<std::mutex> lock(mutex_);
    LineReply skipped{ModbusReply::Skipped, {ErrorKind::Other, "stopping"}, {}};
    if (stop_requested()) return skipped;
    adu::Problem problem;
    const Open opened = open_locked(who, problem);
    if (opened != Open::Yes)
        return {opened == Open::Waiting ? ModbusReply::Skipped : ModbusReply::Failed, problem, {}};
    // The silence before the request, listening: whatever arrives now is
    // no answer to it, and would be taken for one.
    const bool framed = where_.framed_by_silence();
    const auto ready =
        quiet_since_ + (framed ? frame_gap() : microseconds(0)) + milliseconds(who.pause_ms);
    switch (wait_for(POLLIN, ready)) {
        case Wait::Stopped:
            return skipped;
        case Wait::Ready:
            return take_unasked(who, "stale on the line before the request");
        case Wait::Broken:
            // A stream closed while idle is opened again before the request.
            close_locked();
            if (open_locked(who, problem) != Open::Yes) return {ModbusReply::Failed, problem, {}};
            break;
        case Wait::TimedOut:
            break;
    }
    if (!send(who, pdu, problem)) {
        const bool stopping = problem.why == "stopping";
        return {stopping ? ModbusReply::Skipped : ModbusReply::Failed, problem, {}};
    }
    LineReply reply = receive(who, pdu.at(0));
    if (reply.status != ModbusReply::Ok) return reply;
    if (const adu::Problem p = check(reply.pdu)) return fail(who, p.kind, p.why);
    std::lock_guard<std::mutex> watching(watch_mutex_);
    ++watch_.clean;
    return reply;
}

LineReply Line::receive(const Turn& who, uint8_t fc) {
    const bool mbap = where_.kind == Endpoint::Tcp;
    uint8_t buf[adu::kMbapMax + 1];
    size_t size = 0;
    long need = 0;
    auto until = Clock::now() + milliseconds(who.response_timeout_ms);
    for (;;) {
        const Wait w = wait_for(POLLIN, until);
        if (w == Wait::Stopped) return {ModbusReply::Skipped, {ErrorKind::Other, "stopping"}, {}};
        if (w == Wait::Broken) return lost("hung up");
        if (w == Wait::TimedOut) {
            trace_frame(where_.text, false, buf, size);
            if (size == 0)
                return fail(
                    who, ErrorKind::Timeout,
                    "time-out: no reply within " + std::to_string(who.response_timeout_ms) + " ms");
            if (need < 0)
                return fail(who, ErrorKind::Malformed, "malformed reply: " + adu::hex(buf, size));
            return fail(who, ErrorKind::Timeout,
                        "time-out: reply cut short after " + plural(size, "byte") +
                            (need > 0 ? " of " + std::to_string(need) : std::string()));
        }
        const long n = read_some(buf + size, sizeof buf - size);
        if (n == 0) return lost("hung up");
        if (n < 0) continue;
        size += static_cast<size_t>(n);
        if (need >= 0)
            need = mbap ? adu::mbap_reply_length(buf, size) : adu::rtu_reply_length(buf, size);
        if (need > 0 && size >= static_cast<size_t>(need)) break;
        if (size == sizeof buf)
            return fail(who, ErrorKind::Malformed, "malformed reply: longer than any frame");
        until = Clock::now() + byte_timeout(who);
    }
    trace_frame(where_.text, false, buf, size);
    quiet_since_ = Clock::now();
    {
        std::lock_guard<std::mutex> watching(watch_mutex_);
        watch_.last_reply = quiet_since_;
    }
    const size_t length = static_cast<size_t>(need);
    if (size > length)
        return fail(who, ErrorKind::ExtraBytes,
                    plural(size - length, "byte") + " after the reply in the same burst");
    // The silence that ends the frame: a byte in it belongs to no answer.
    if (where_.framed_by_silence()) {
        switch (wait_for(POLLIN, quiet_since_ + frame_gap())) {
            case Wait::Ready:
                return take_unasked(who, "after the reply, within the silence that ends it");
            case Wait::Broken:
                return lost("hung up");
            default:
                break;
        }
    }
    std::vector<uint8_t> pdu;
    if (mbap) {
        const uint16_t tid = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        if (tid != transaction_)
            return fail(who, ErrorKind::Malformed,
                        "reply to transaction " + std::to_string(tid) + ", " +
                            std::to_string(transaction_) + " expected");
        if (buf[6] != who.slave)
            return fail(who, ErrorKind::WrongSlave, "reply from unit " + std::to_string(buf[6]));
        pdu.assign(buf + adu::kMbapHeader, buf + length);
    } else {
        const uint16_t crc = static_cast<uint16_t>(buf[length - 2] | buf[length - 1] << 8);
        if (adu::crc16(buf, length - 2) != crc)
            return fail(who, ErrorKind::Crc, "bad CRC in the reply");
        if (buf[0] != who.slave)
            return fail(who, ErrorKind::WrongSlave,
                        "reply from another slave (" + std::to_string(buf[0]) + ")");
        pdu.assign(buf + 1, buf + length - 2);
    }
    if (const adu::Problem p = adu::check_function(pdu, fc)) return fail(who, p.kind, p.why);
    return {ModbusReply::Ok, {}, std::move(pdu)};
}

// After a failed exchange: wait until the line has been silent for `quiet`
// (at most ten response time-outs in all), dropping whatever comes, so that
// a late reply is never taken for the answer to the next request.
void Line::drain(const Turn& who, milliseconds quiet) {
    if (fd_ < 0) return;
    const auto give_up = Clock::now() + milliseconds(who.response_timeout_ms) * kDrainTimeouts;
    uint8_t junk[adu::kMbapMax];
    for (;;) {
        const auto now = Clock::now();
        if (now >= give_up) break;
        const Wait w = wait_for(POLLIN, std::min(now + quiet, give_up));
        if (w == Wait::TimedOut || w == Wait::Stopped) break;
        const long n = w == Wait::Ready ? read_some(junk, sizeof junk) : 0;
        if (n == 0) {
            close_locked();
            return;
        }
        if (n > 0) {
            disturbed();
            trace_frame(where_.text, false, junk, static_cast<size_t>(n));
        }
    }
    if (where_.kind == Endpoint::Serial) tcflush(fd_, TCIFLUSH);
    quiet_since_ = Clock::now();
}
