// One Modbus line: a serial device, a Modbus TCP connection or RTU frames
// over a TCP stream, each a framing over a byte stream. Masters naming the
// same endpoint share one line and take turns on it, so the silence between
// frames holds for every meter on the bus. The line is opened when first
// needed, reopened after it was lost, and retried with a growing delay
// while it cannot be opened.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/adu.h"
#include "framework/byte_stream.h"
#include "framework/endpoint.h"
#include "framework/framing.h"
#include "framework/late_learning.h"
#include "framework/transport.h"

namespace kovrin::framework {

// One master's turn: whom it asks and how long it waits.
struct Turn {
    int slave = 1;
    int64_t response_timeout_ms = 1000;
    int64_t byte_timeout_ms = 0;  // 0: derived from the baud rate
    int64_t pause_ms = 0;         // extra silence before the request
};

struct LineReply {
    ModbusReply::Kind status = ModbusReply::Ok;
    adu::Problem problem;      // Failed and Skipped: why
    std::vector<uint8_t> pdu;  // Ok: the reply, function code first
};

// The facts of the frames on a kind of line, from the table of kinds.
const FrameFacts& frame_facts(Endpoint::Kind kind);

class Line {
public:
    // What is wrong with the reply PDU as the answer, or nothing.
    using Check = std::function<adu::Problem(const std::vector<uint8_t>& pdu)>;

    // The line of `where`; its first user's serial settings hold.
    static std::shared_ptr<Line> attach(const Endpoint& where, const SerialSettings& serial);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Sends `pdu` to `who.slave` and takes the reply. A failed exchange
    // leaves the line drained.
    LineReply exchange(const Turn& who, const std::vector<uint8_t>& pdu, const Check& check);
    // Opens the line now, whatever the delay before the next attempt.
    bool open(std::string& why);
    void close();
    // Thread-safe; shared by every master on the line. While no exchange is
    // under way, bytes waiting on the line are a disturbance already.
    // `watch(slave)` counts only the disturbances that may hold a frame of
    // that slave: a well-formed stray frame is another slave's only.
    ModbusTransport::LineWatch watch() const;
    ModbusTransport::LineWatch watch(int slave) const;

    // The wait before the next attempt to open, after `failures` in a row.
    static std::chrono::milliseconds reopen_delay(int failures);
    // The silence a line keeps after a time-out, so that a late reply
    // arrives in it rather than in a later exchange.
    static std::chrono::milliseconds late_window(int64_t response_timeout_ms);
    // The late window for `who`, its slave's learned one when wider.
    std::chrono::milliseconds late_window_of(const Turn& who) const;

private:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, TimedOut, Stopped, Broken };
    enum class Open { Yes, Failed, Waiting };
    struct Received;
    struct Stray {
        int slave;
        std::vector<uint8_t> pdu;
        Clock::time_point at;
    };

    Line(const Endpoint& where, const SerialSettings& serial);
    void also_named(const std::string& path);
    Open open_locked(const Turn& who, adu::Problem& problem);
    bool connect(const Turn& who, std::string& why);
    Wait wait_for(short events, Clock::time_point until) const;
    void pause_until(Clock::time_point until) const;
    bool send(const Turn& who, const std::vector<uint8_t>& pdu, adu::Problem& problem);
    LineReply receive(const Turn& who, uint8_t fc);
    bool read_reply(const Turn& who, Received& got, LineReply& failed);
    LineReply cut_off(const Turn& who, const Received& got);
    // Fails the exchange: drains the line, then counts what was seen.
    LineReply fail(const Turn& who, ErrorKind kind, std::string why);
    LineReply lost(std::string why);
    LineReply take_unasked(const Turn& who, const char* what);
    void drain(const Turn& who, std::chrono::milliseconds quiet);
    // Stray bytes of the exchange under way, counted when it ends.
    void seen(const uint8_t* bytes, size_t size, Clock::time_point at = Clock::now());
    // When the seen bytes up to `end` had come.
    Clock::time_point seen_time(size_t end) const;
    void seen_from(int slave);
    void count_seen();
    // A doubt about `slave`'s frames (every slave's when negative); under
    // the watch's mutex.
    void doubt(int slave) const;
    std::chrono::microseconds byte_timeout(const Turn& who) const;

    mutable std::mutex mutex_;
    FrameFacts frames_;
    std::chrono::microseconds silence_;  // that ends a frame; zero when none does
    std::unique_ptr<Framing> framing_;
    std::unique_ptr<ByteStream> stream_;
    int open_failures_ = 0;
    Clock::time_point next_open_;
    std::chrono::microseconds char_time_;
    Clock::time_point quiet_since_;
    std::vector<uint8_t> seen_;
    std::vector<std::pair<size_t, Clock::time_point>> seen_at_;  // chunk ends
    std::vector<int> seen_from_;
    std::vector<Stray> strays_;  // refused as answers
    // The request under way, until it timed out, and when it went out.
    const std::vector<uint8_t>* asking_ = nullptr;
    Clock::time_point sent_;
    // When bytes were first seen waiting on the idle line (max: none).
    mutable Clock::time_point idle_bytes_at_ = Clock::time_point::max();
    mutable std::mutex watch_mutex_;
    mutable ModbusTransport::LineWatch watch_;  // disturbances: all of them
    mutable uint64_t unattributed_ = 0;         // bytes that are no whole frame
    std::array<uint64_t, 256> by_slave_{};      // well-formed stray frames
    // Doubts (LineWatch) of every slave, and of each: counts and times.
    mutable uint64_t doubts_all_ = 0;
    mutable Clock::time_point doubt_all_at_{};
    mutable std::array<uint64_t, 256> doubts_{};
    mutable std::array<Clock::time_point, 256> doubt_at_{};
    LateLearning learning_;
};

}  // namespace kovrin::framework
