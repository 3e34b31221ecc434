/*
 * Answers Modbus requests from a serial line or a TCP port inside a poll loop run by the caller.
 * In each round watch adds the descriptors to wait for and lowers the wake time, and serve then
 * reads a request, has the Bus answer it and sends the replies that are due. Replies wait in an
 * Outbox by due time, so a late one does not hold up the requests after it. serve relies on flags
 * and descriptor positions set by the watch call before it, so the two must alternate.
 */
#include "sim/service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/listener.h"
#include "sim/mbap.h"

namespace kovrin::sim {

void Outbox::queue(const Frame& adu, Fault fault, int late_ms, Clock::time_point now,
                   Clock::duration lead, const Timing& timing) {
    Clock::time_point due = now + lead;
    if (fault == Fault::Delay) due += std::chrono::milliseconds(timing.delay_ms);
    if (fault == Fault::Late) due += std::chrono::milliseconds(late_ms);
    // The bytes for the wire are made now and not when they are sent, so previous_ is the reply
    // queued before this one. It is replaced only afterwards, and by the frame as it was before
    // any fault.
    queue_.emplace(due, on_wire(adu, fault, previous_, framing_));
    previous_ = adu;
}

std::vector<Frame> Outbox::due(Clock::time_point now) {
    std::vector<Frame> out;
    // The queue's first entry is its earliest, so the loop can stop at the first one still in the
    // future.
    while (!queue_.empty() && queue_.begin()->first <= now) {
        out.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
    }
    return out;
}

Clock::time_point Outbox::next() const {
    // The largest time point leaves the caller's wake time unchanged in std::min.
    return queue_.empty() ? Clock::time_point::max() : queue_.begin()->first;
}

void Outbox::clear() {
    queue_.clear();
    // Forgotten as well, so that a reply to the next master is not built with a frame meant for
    // the last one.
    previous_.clear();
}

namespace {
// poll reports a hang-up even when it is not asked for, so a line with nobody at the far end would
// wake the loop without pause; it is left out of the poll for this long instead.
constexpr auto kRetry = std::chrono::milliseconds(20);
// A master quiet this long gives way to one waiting in the backlog.
constexpr auto kIdle = std::chrono::seconds(1);

// Queues the reply to an RTU request; on a paced line it is due after the
// request's wire time and the 3.5-character silence.
void answer_rtu(Bus& bus, const Line& line, const Frame& request, Outbox& outbox,
                Clock::time_point now, const Timing& timing) {
    std::optional<Reply> reply = bus.answer(request);
    // No reply means that nothing is sent, as for a broadcast.
    if (!reply) return;
    Clock::duration lead{};
    if (timing.pace)
        lead = std::chrono::microseconds(line.wire_us(request.size()) + line.silence_us());
    outbox.queue(reply->frame, reply->fault, reply->late_ms, now, lead, timing);
}

class SerialService : public Service {
public:
    SerialService(std::unique_ptr<Line> line, Bus& bus, const Timing& timing)
        : line_(std::move(line)), bus_(bus), timing_(timing) {}

    void watch(std::vector<pollfd>& fds, Clock::time_point& wake) override {
        // Kept for serve: when the line is not watched, no descriptor was added and fds[0] must
        // not be read.
        watching_ = Clock::now() >= hangup_until_;
        if (watching_)
            fds.push_back({line_->fd(), POLLIN, 0});
        else
            wake = std::min(wake, hangup_until_);
        wake = std::min(wake, outbox_.next());
    }

    void serve(const pollfd* fds, Clock::time_point now) override {
        if (watching_ && fds[0].revents) {
            // Only a hang-up or an error was reported. When input comes together with a hang-up,
            // the input is read first.
            if (!(fds[0].revents & POLLIN)) {
                // Nobody holds the far end of the line: look again shortly.
                hangup_until_ = now + kRetry;
            } else {
                Frame request;
                const Line::Status got = line_->receive(request);
                if (got == Line::Got) answer_rtu(bus_, *line_, request, outbox_, now, timing_);
                if (got == Line::Broken) hangup_until_ = Clock::now() + kRetry;
            }
        }
        // Reads the clock again, so a reply queued just above without a delay is already due and
        // leaves in this same call.
        for (const Frame& f : outbox_.due(Clock::now())) line_->send(f, timing_.pace);
    }

private:
    std::unique_ptr<Line> line_;
    Bus& bus_;
    Timing timing_;
    Outbox outbox_{Framing::Rtu};
    Clock::time_point hangup_until_{};
    bool watching_ = false;
};

// Serves one connection at a time and owns the listener. With RTU framing the Line in rtu_ owns
// the connection and conn_ only repeats its descriptor; otherwise conn_ is the owner.
class TcpService : public Service {
public:
    TcpService(int listener, Framing framing, Bus& bus, const LineSettings& settings,
               const Timing& timing)
        : listener_(listener),
          framing_(framing),
          bus_(bus),
          settings_(settings),
          timing_(timing),
          outbox_(framing) {}
    ~TcpService() override {
        hang_up();
        ::close(listener_);
    }

    void watch(std::vector<pollfd>& fds, Clock::time_point& wake) override {
        // The first descriptor is the listener while nobody is connected and the connection
        // afterwards. The listener comes second only once the master has been quiet for kIdle.
        fds.push_back({conn_ < 0 ? listener_ : conn_, POLLIN, 0});
        watching_listener_ = conn_ >= 0 && Clock::now() >= heard_ + kIdle;
        if (watching_listener_)
            fds.push_back({listener_, POLLIN, 0});
        else if (conn_ >= 0)
            wake = std::min(wake, heard_ + kIdle);
        wake = std::min(wake, outbox_.next());
    }

    void serve(const pollfd* fds, Clock::time_point now) override {
        // A waiting master takes the place of the quiet one, whose queued replies are dropped with
        // its connection.
        if (watching_listener_ && fds[1].revents && conn_ >= 0) {
            hang_up();
            connect();
        } else if (fds[0].revents) {
            if (conn_ < 0) {
                connect();
            } else {
                heard_ = now;
                if (framing_ == Framing::Rtu)
                    take_rtu(now);
                else
                    take_mbap(now);
            }
        }
        for (const Frame& f : outbox_.due(Clock::now())) {
            if (rtu_)
                rtu_->send(f, timing_.pace);
            else if (conn_ >= 0 && !write_all(f))
                hang_up();
        }
    }

private:
    void connect() {
        // A negative result leaves the service without a connection, and the next watch waits on
        // the listener again.
        conn_ = accept_one(listener_);
        heard_ = Clock::now();
        if (conn_ >= 0 && framing_ == Framing::Rtu) rtu_ = Line::over_socket(conn_, settings_);
        outbox_.clear();
        // Half a request left by the last master must not become the start of the next one's first
        // request.
        stream_.clear();
    }

    // One master after another: the next waits in the listener's backlog.
    void hang_up() {
        // Closes in one place only: closing conn_ as well would close the number twice, and by
        // then it could belong to another descriptor.
        if (rtu_)
            rtu_.reset();  // closes the connection
        else if (conn_ >= 0)
            ::close(conn_);
        conn_ = -1;
        outbox_.clear();
    }

    void take_rtu(Clock::time_point now) {
        Frame request;
        const Line::Status got = rtu_->receive(request);
        if (got == Line::Got) answer_rtu(bus_, *rtu_, request, outbox_, now, timing_);
        if (got == Line::Broken) hang_up();
    }

    void take_mbap(Clock::time_point now) {
        uint8_t buf[512];
        const ssize_t n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
        // Nothing to read yet is no reason to hang up. Zero bytes mean that the master closed its
        // side, and any other error ends the connection too.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            hang_up();
            return;
        }
        stream_.insert(stream_.end(), buf, buf + n);
        std::vector<MbapRequest> requests;
        // The `sim::` is needed because this method hides the free function of the same name. On
        // false the connection is dropped.
        if (!sim::take_mbap(stream_, requests)) {
            hang_up();
            return;
        }
        for (const MbapRequest& r : requests)
            if (std::optional<Reply> reply = bus_.answer(r.rtu))
                outbox_.queue(mbap_reply(r.transaction, reply->frame), reply->fault, reply->late_ms,
                              now, {}, timing_);
    }

    bool write_all(const Frame& f) {
        size_t done = 0;
        while (done < f.size()) {
            // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error instead of a SIGPIPE that would end the process.
            const ssize_t n = send(conn_, f.data() + done, f.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int listener_;
    Framing framing_;
    Bus& bus_;
    LineSettings settings_;
    Timing timing_;
    Outbox outbox_;
    int conn_ = -1;
    Clock::time_point heard_{};  // the connection's last bytes, or its start
    bool watching_listener_ = false;
    std::unique_ptr<Line> rtu_;  // the connection, for RTU framing
    Frame stream_;               // bytes of Modbus TCP requests not yet complete
};
}  // namespace

// Takes over the line but only refers to the bus, which must outlive the service; the same holds
// for the bus in tcp_service.
std::unique_ptr<Service> serial_service(std::unique_ptr<Line> line, Bus& bus,
                                        const Timing& timing) {
    return std::make_unique<SerialService>(std::move(line), bus, timing);
}

// The listener passes to the service, which closes it when destroyed, so the caller must not close
// it again.
std::unique_ptr<Service> tcp_service(int listener, Framing framing, Bus& bus,
                                     const LineSettings& settings, const Timing& timing) {
    return std::make_unique<TcpService>(listener, framing, bus, settings, timing);
}

}  // namespace kovrin::sim
