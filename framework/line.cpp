#include "framework/line.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "framework/backoff.h"
#include "framework/stop.h"
#include "framework/trace.h"

namespace kovrin::framework {

namespace {
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kDrainTimeouts = 10;
// After a time-out: two more time-outs of silence, at most 4 s (but never
// less than one time-out).
constexpr int kLateWindowTimeouts = 2;
constexpr milliseconds kLateWindowMax(4000);
// The 3.5 characters of silence that end an RTU frame (1.75 ms above 19200
// baud).
microseconds frame_gap(const SerialSettings& s, microseconds char_time) {
    return s.baud > 19200 ? microseconds(1750) : char_time * 7 / 2;
}

// Each kind of line: the facts of its frames, its framing over its stream.
struct Kind {
    Endpoint::Kind kind;
    FrameFacts frames;
    std::unique_ptr<Framing> (*framing)(const FrameFacts&);
    std::unique_ptr<ByteStream> (*stream)(const Endpoint&, const SerialSettings&);
};
std::unique_ptr<ByteStream> tcp(const Endpoint& where, const SerialSettings&) {
    return make_tcp_stream(where);
}
constexpr Kind kKinds[] = {
    {Endpoint::Serial, kRtuFrames, make_rtu_framing, make_serial_stream},
    {Endpoint::Tcp, kMbapFrames, make_mbap_framing, tcp},
    {Endpoint::RtuTcp, kRtuFrames, make_rtu_framing, tcp},
};

const Kind& kind_of(Endpoint::Kind kind) {
    return *std::find_if(std::begin(kKinds), std::end(kKinds),
                         [&](const Kind& row) { return row.kind == kind; });
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<Line>>& registry() {
    static std::map<std::string, std::weak_ptr<Line>> lines;
    return lines;
}

std::string plural(size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}
}  // namespace

const FrameFacts& frame_facts(Endpoint::Kind kind) { return kind_of(kind).frames; }

std::shared_ptr<Line> Line::attach(const Endpoint& where, const SerialSettings& serial) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    std::weak_ptr<Line>& slot = registry()[line_name(where)];
    std::shared_ptr<Line> line = slot.lock();
    if (!line) {
        line.reset(new Line(where, serial));
        slot = line;
    } else {
        line->also_named(where.path);
    }
    return line;
}

Line::Line(const Endpoint& where, const SerialSettings& s) {
    const int64_t bits = 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
    char_time_ = microseconds(bits * 1000000 / std::max(s.baud, 1));
    const Kind& k = kind_of(where.kind);
    frames_ = k.frames;
    silence_ = frames_.silence_ends_frame ? frame_gap(s, char_time_) : microseconds(0);
    framing_ = k.framing(frames_);
    stream_ = k.stream(where, s);
    quiet_since_ = Clock::now();
    next_open_ = quiet_since_;
}

Line::~Line() { stream_->close(); }

std::chrono::milliseconds Line::reopen_delay(int failures) {
    static const Backoff reopening(std::chrono::seconds(1), std::chrono::seconds(30));
    return std::chrono::duration_cast<milliseconds>(reopening.step_after(failures));
}

milliseconds Line::late_window(int64_t response_timeout_ms) {
    const milliseconds t(response_timeout_ms);
    return std::max(t, std::min(t * kLateWindowTimeouts, kLateWindowMax));
}

// The time-out's own late window, or the slave's learned one when wider.
milliseconds Line::late_window_of(const Turn& who) const {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    return std::max(late_window(who.response_timeout_ms),
                    learning_.window(who.slave, Clock::now()));
}

void Line::also_named(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_->also_named(path);
}

bool Line::open(std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_->fd() >= 0) return true;
    return connect(Turn{}, why);
}

void Line::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_->close();
}

ModbusTransport::LineWatch Line::watch() const { return watch(-1); }

// Bytes waiting while the line is idle have not been read: they may be
// anyone's.
ModbusTransport::LineWatch Line::watch(int slave) const {
    bool waiting = false;
    std::unique_lock<std::mutex> idle(mutex_, std::try_to_lock);
    // Bytes, not a hang-up: a stream closed while idle is opened again.
    if (idle) waiting = stream_->pending() > 0;
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (waiting) {
        if (idle_bytes_at_ == Clock::time_point::max()) idle_bytes_at_ = Clock::now();
        ++watch_.disturbances;
        ++unattributed_;
        doubt(-1);
    }
    ModbusTransport::LineWatch w = watch_;
    if (slave < 0) return w;
    const auto s = static_cast<uint8_t>(slave);
    w.disturbances = unattributed_ + by_slave_[s];
    w.doubts = doubts_all_ + doubts_[s];
    w.last_doubt = std::max(doubt_all_at_, doubt_at_[s]);
    w.late_window = learning_.window(slave, Clock::now());
    w.widest_late = learning_.widest(slave);
    return w;
}

void Line::doubt(int slave) const {
    const auto now = Clock::now();
    ++watch_.doubts;
    watch_.last_doubt = now;
    if (slave < 0) {
        ++doubts_all_;
        doubt_all_at_ = now;
        return;
    }
    ++doubts_[static_cast<uint8_t>(slave)];
    doubt_at_[static_cast<uint8_t>(slave)] = now;
}

void Line::seen(const uint8_t* bytes, size_t size, Clock::time_point at) {
    seen_.insert(seen_.end(), bytes, bytes + size);
    seen_at_.push_back({seen_.size(), at});
}

Line::Clock::time_point Line::seen_time(size_t end) const {
    for (const auto& [upto, at] : seen_at_)
        if (upto >= end) return at;
    return Clock::now();
}

void Line::seen_from(int slave) { seen_from_.push_back(slave); }

// What an exchange saw that was no answer: each whole, well-formed frame
// counts for its slave; anything else (a bad CRC, a frame cut short, noise)
// may hide a frame of any slave and counts for all.
void Line::count_seen() {
    std::vector<int> from = std::move(seen_from_);
    seen_from_.clear();
    std::vector<Stray> strays = std::move(strays_);
    strays_.clear();
    bool whole = true;
    for (size_t at = 0; at < seen_.size();) {
        const long length = framing_->reply_length(seen_.data() + at, seen_.size() - at);
        const size_t size = static_cast<size_t>(length);
        const int slave = length > 0 && at + size <= seen_.size()
                              ? framing_->sender(seen_.data() + at, size)
                              : -1;
        if (slave < 0) {
            whole = false;
            break;
        }
        from.push_back(slave);
        Stray frame{slave, {}, seen_time(at + size)};
        if (!framing_->open(seen_.data() + at, size, static_cast<uint8_t>(slave), frame.pdu))
            strays.push_back(std::move(frame));
        at += size;
    }
    seen_.clear();
    seen_at_.clear();
    if (whole && from.empty()) return;
    std::lock_guard<std::mutex> lock(watch_mutex_);
    for (const Stray& f : strays) learning_.stray(f.slave, f.pdu, f.at, asking_);
    ++watch_.disturbances;
    if (!whole) {
        ++unattributed_;
        doubt(-1);
        return;
    }
    std::sort(from.begin(), from.end());
    from.erase(std::unique(from.begin(), from.end()), from.end());
    for (int s : from) {
        ++by_slave_[static_cast<uint8_t>(s)];
        doubt(s);
    }
}

// Opens unless the last failure asks to wait; each failed attempt is told
// once, the waits between attempts are skipped turns.
Line::Open Line::open_locked(const Turn& who, adu::Problem& problem) {
    if (stream_->fd() >= 0) return Open::Yes;
    if (open_failures_ > 0 && Clock::now() < next_open_) {
        problem = {ErrorKind::Port, "waiting to open " + stream_->name()};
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
    if (!stream_->open(who.response_timeout_ms, why)) {
        ++open_failures_;
        next_open_ = Clock::now() + reopen_delay(open_failures_);
        return false;
    }
    open_failures_ = 0;
    quiet_since_ = Clock::now();
    return true;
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
        pollfd p[2] = {{stream_->fd(), events, 0}, {stop_fd(), POLLIN, 0}};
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

microseconds Line::byte_timeout(const Turn& who) const {
    if (who.byte_timeout_ms > 0) return milliseconds(who.byte_timeout_ms);
    return std::max<microseconds>(milliseconds(50), char_time_ * 4);
}

LineReply Line::lost(std::string why) {
    stream_->close();
    count_seen();
    return {ModbusReply::Failed,
            {ErrorKind::Port, stream_->kind() + stream_->name() + " lost: " + why},
            {}};
}

// An exception is a whole frame from the slave asked, and a time-out with
// nothing received brought no frame at all: neither can have put a stray
// frame into a reply, and their callers note nothing. Every other fault may
// be a late or stray frame. A time-out may be followed by its reply: the
// late window waits for it.
LineReply Line::fail(const Turn& who, ErrorKind kind, std::string why) {
    if (kind == ErrorKind::Timeout && asking_) {
        // Its answer may come in the drain: a late one, not one out of place.
        std::lock_guard<std::mutex> lock(watch_mutex_);
        learning_.unanswered(who.slave, sent_, who.response_timeout_ms, *asking_);
        asking_ = nullptr;
    }
    drain(who,
          kind == ErrorKind::Timeout ? late_window_of(who) : milliseconds(who.response_timeout_ms));
    count_seen();
    return {ModbusReply::Failed, {kind, std::move(why)}, {}};
}

// Bytes nobody asked for: whatever else is on the line is drained too.
LineReply Line::take_unasked(const Turn& who, const char* what) {
    uint8_t buf[adu::kMbapMax];
    size_t total = 0;
    for (;;) {
        const long n = stream_->read_some(buf, sizeof buf);
        if (n == 0) return lost("hung up");
        if (n < 0) break;
        trace_frame(stream_->name(), false, buf, static_cast<size_t>(n));
        const auto now = Clock::now();
        seen(buf, static_cast<size_t>(n), total == 0 ? std::min(now, idle_bytes_at_) : now);
        total += static_cast<size_t>(n);
        if (wait_for(POLLIN, Clock::now()) != Wait::Ready) break;
    }
    return fail(who, ErrorKind::ExtraBytes, plural(total, "byte") + " " + what);
}

bool Line::send(const Turn& who, const std::vector<uint8_t>& pdu, adu::Problem& problem) {
    const std::vector<uint8_t> frame = framing_->seal(static_cast<uint8_t>(who.slave), pdu);
    trace_frame(stream_->name(), true, frame.data(), frame.size());
    const auto until = Clock::now() + milliseconds(who.response_timeout_ms);
    for (size_t done = 0; done < frame.size();) {
        std::string error;
        const long n = stream_->write_some(frame.data() + done, frame.size() - done, error);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0) {
            problem = lost(error).problem;
            return false;
        }
        const Wait w = wait_for(POLLOUT, until);
        if (w == Wait::Ready) continue;
        problem = w == Wait::Broken    ? lost("cannot send").problem
                  : w == Wait::Stopped ? adu::Problem{ErrorKind::Other, "stopping"}
                                       : adu::Problem{ErrorKind::Timeout, "time-out sending"};
        // A connection that takes no more is closed: no late frame comes
        // from it.
        if (w == Wait::TimedOut) stream_->close();
        return false;
    }
    return true;
}

LineReply Line::exchange(const Turn& who, const std::vector<uint8_t>& pdu, const Check& check) {
    std::lock_guard<std::mutex> lock(mutex_);
    struct Ended {
        Line& line;
        ~Ended() {
            line.asking_ = nullptr;
            line.idle_bytes_at_ = Clock::time_point::max();
        }
    } ended{*this};
    LineReply skipped{ModbusReply::Skipped, {ErrorKind::Other, "stopping"}, {}};
    if (stop_requested()) return skipped;
    adu::Problem problem;
    const Open opened = open_locked(who, problem);
    if (opened != Open::Yes)
        return {opened == Open::Waiting ? ModbusReply::Skipped : ModbusReply::Failed, problem, {}};
    // The silence before the request, listening: whatever arrives now is
    // no answer to it, and would be taken for one. The silence that ended
    // the last reply counts towards it.
    const auto ready = quiet_since_ + silence_ + milliseconds(who.pause_ms);
    switch (wait_for(POLLIN, ready)) {
        case Wait::Stopped:
            return skipped;
        case Wait::Ready:
            return take_unasked(who, "stale on the line before the request");
        case Wait::Broken:
            // A stream closed while idle is opened again before the request.
            stream_->close();
            if (open_locked(who, problem) != Open::Yes) return {ModbusReply::Failed, problem, {}};
            break;
        case Wait::TimedOut:
            break;
    }
    sent_ = Clock::now();
    asking_ = &pdu;
    if (!send(who, pdu, problem)) {
        const bool stopping = problem.why == "stopping";
        return {stopping ? ModbusReply::Skipped : ModbusReply::Failed, problem, {}};
    }
    LineReply reply = receive(who, pdu.at(0));
    if (reply.status == ModbusReply::Ok) {
        if (const adu::Problem p = check(reply.pdu)) {
            seen_from(who.slave);  // a whole frame of the slave asked, but no answer
            strays_.push_back({who.slave, reply.pdu, quiet_since_});
            reply = fail(who, p.kind, p.why);
        }
    }
    std::lock_guard<std::mutex> watching(watch_mutex_);
    if (reply.status != ModbusReply::Ok) {
        doubt(who.slave);  // its answer may still come, out of its turn
        if (asking_) learning_.unanswered(who.slave, sent_, who.response_timeout_ms, pdu);
        return reply;
    }
    learning_.answered(who.slave, reply.pdu);
    ++watch_.clean;
    return reply;
}

// The bytes of one reply as they come in.
struct Line::Received {
    uint8_t buf[adu::kMbapMax + 1];
    size_t size = 0;
    long need = 0;  // the whole reply's length: 0 not known yet, -1 none
};

// Reads until the reply is whole; false with the failure otherwise.
bool Line::read_reply(const Turn& who, Received& got, LineReply& failed) {
    auto until = Clock::now() + milliseconds(who.response_timeout_ms);
    for (;;) {
        const Wait w = wait_for(POLLIN, until);
        if (w == Wait::Stopped) {
            failed = {ModbusReply::Skipped, {ErrorKind::Other, "stopping"}, {}};
            return false;
        }
        if (w == Wait::Broken) return failed = lost("hung up"), false;
        if (w == Wait::TimedOut) return failed = cut_off(who, got), false;
        const long n = stream_->read_some(got.buf + got.size, sizeof got.buf - got.size);
        if (n == 0) return failed = lost("hung up"), false;
        if (n < 0) continue;
        got.size += static_cast<size_t>(n);
        if (got.need >= 0) got.need = framing_->reply_length(got.buf, got.size);
        if (got.need > 0 && got.size >= static_cast<size_t>(got.need)) return true;
        if (got.size == sizeof got.buf) {
            seen(got.buf, got.size);
            failed = fail(who, ErrorKind::Malformed, "malformed reply: longer than any frame");
            return false;
        }
        const auto now = Clock::now();
        until = now + byte_timeout(who);
        // Frames that a silence ends come a character at a time: sleep
        // through what is still to come rather than wake for every byte.
        if (frames_.silence_ends_frame) {
            // The header, function code and byte count tell the length.
            const long told = static_cast<long>(frames_.header_length) + 2;
            const long size = static_cast<long>(got.size);
            const long more = got.need > 0 ? got.need - size : std::max(1L, told - size);
            pause_until(std::min(now + char_time_ * more, until));
        }
    }
}

// Sleeps until `until` or a stop, whatever the line brings meanwhile.
void Line::pause_until(Clock::time_point until) const {
    while (!stop_requested()) {
        const auto left = std::chrono::duration_cast<microseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        const timespec ts{static_cast<time_t>(left.count() / 1000000),
                          static_cast<long>(left.count() % 1000000) * 1000};
        pollfd p{stop_fd(), POLLIN, 0};
        const int n = ppoll(&p, 1, &ts, nullptr);
        if (n > 0 || (n < 0 && errno != EINTR)) return;
    }
}

// The reply did not become whole in time.
LineReply Line::cut_off(const Turn& who, const Received& got) {
    trace_frame(stream_->name(), false, got.buf, got.size);
    if (got.size == 0)
        return fail(who, ErrorKind::Timeout,
                    "time-out: no reply within " + std::to_string(who.response_timeout_ms) + " ms");
    seen(got.buf, got.size);
    if (got.need < 0)
        return fail(who, ErrorKind::Malformed, "malformed reply: " + adu::hex(got.buf, got.size));
    return fail(who, ErrorKind::Timeout,
                "time-out: reply cut short after " + plural(got.size, "byte") +
                    (got.need > 0 ? " of " + std::to_string(got.need) : std::string()));
}

LineReply Line::receive(const Turn& who, uint8_t fc) {
    Received got;
    LineReply failed;
    if (!read_reply(who, got, failed)) return failed;
    trace_frame(stream_->name(), false, got.buf, got.size);
    quiet_since_ = Clock::now();
    {
        std::lock_guard<std::mutex> watching(watch_mutex_);
        watch_.last_reply = quiet_since_;
    }
    const size_t length = static_cast<size_t>(got.need);
    if (got.size > length) {
        seen(got.buf, got.size);
        return fail(who, ErrorKind::ExtraBytes,
                    plural(got.size - length, "byte") + " after the reply in the same burst");
    }
    // The silence that ends the frame: a byte in it belongs to no answer.
    if (frames_.silence_ends_frame) {
        switch (wait_for(POLLIN, quiet_since_ + silence_)) {
            case Wait::Ready:
                return take_unasked(who, "after the reply, within the silence that ends it");
            case Wait::Broken:
                return lost("hung up");
            default:
                break;
        }
    }
    std::vector<uint8_t> pdu;
    if (const adu::Problem p =
            framing_->open(got.buf, length, static_cast<uint8_t>(who.slave), pdu)) {
        seen(got.buf, length);
        return fail(who, p.kind, p.why);
    }
    if (const adu::Problem p = adu::check_function(pdu, fc)) {
        if (p.kind != ErrorKind::Exception) seen(got.buf, length);
        return fail(who, p.kind, p.why);
    }
    return {ModbusReply::Ok, {}, std::move(pdu)};
}

// After a failed exchange: wait until the line has been silent for `quiet`
// (at most ten response time-outs in all), dropping whatever comes, so that
// a late reply is never taken for the answer to the next request.
void Line::drain(const Turn& who, milliseconds quiet) {
    if (stream_->fd() < 0) return;
    const auto give_up =
        Clock::now() + std::max(milliseconds(who.response_timeout_ms) * kDrainTimeouts, quiet * 2);
    uint8_t junk[adu::kMbapMax];
    for (;;) {
        const auto now = Clock::now();
        if (now >= give_up) break;
        const Wait w = wait_for(POLLIN, std::min(now + quiet, give_up));
        if (w == Wait::TimedOut || w == Wait::Stopped) break;
        const long n = w == Wait::Ready ? stream_->read_some(junk, sizeof junk) : 0;
        if (n == 0) {
            stream_->close();
            return;
        }
        if (n > 0) {
            seen(junk, static_cast<size_t>(n));
            trace_frame(stream_->name(), false, junk, static_cast<size_t>(n));
        }
    }
    stream_->drop_input();
    quiet_since_ = Clock::now();
}

}  // namespace kovrin::framework
