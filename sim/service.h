// Where the meters meet their master: a serial line, or a TCP listener with
// the one connection it serves at a time (an idle one gives way to the next
// waiting). Replies wait in a queue until they are due.
#pragma once

#include <poll.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "sim/bus.h"
#include "sim/faults.h"
#include "sim/line.h"

namespace kovrin::sim {

using Clock = std::chrono::steady_clock;

struct Timing {
    bool pace = false;    // bytes at the line speed, each reply after its request's wire time
    int delay_ms = 1500;  // lateness of a delayed reply
};

class Service {
public:
    virtual ~Service() = default;
    // Adds the descriptors to watch now; lowers `wake` to when a reply is due.
    virtual void watch(std::vector<pollfd>& fds, Clock::time_point& wake) = 0;
    // Takes what poll() reported on the descriptors watch() added (from
    // `fds` on), answers the requests and sends the replies that are due.
    virtual void serve(const pollfd* fds, Clock::time_point now) = 0;
};

// Replies on their way, framed for the link with their faults.
class Outbox {
public:
    explicit Outbox(Framing framing) : framing_(framing) {}
    // Queues `adu`, the reply framed for the link, `lead` after `now`; a
    // late one `late_ms` later still.
    void queue(const Frame& adu, Fault fault, int late_ms, Clock::time_point now,
               Clock::duration lead, const Timing& timing);
    // Takes the replies due by `now` off the queue, oldest first.
    std::vector<Frame> due(Clock::time_point now);
    Clock::time_point next() const;
    // A new connection: nothing queued, no reply before.
    void clear();

private:
    Framing framing_;
    std::multimap<Clock::time_point, Frame> queue_;
    Frame previous_;
};

std::unique_ptr<Service> serial_service(std::unique_ptr<Line> line, Bus& bus, const Timing& timing);
// `listener` is owned from here on; `settings` time the RTU frames.
std::unique_ptr<Service> tcp_service(int listener, Framing framing, Bus& bus,
                                     const LineSettings& settings, const Timing& timing);

}  // namespace kovrin::sim
