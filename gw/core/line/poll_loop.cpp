#include "gw/core/line/poll_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/endpoint.h"
#include "gw/core/config/config.h"
#include "gw/core/gateway.h"
#include "gw/core/line/round_backoff.h"
#include "gw/core/line/wakeup.h"
#include "gw/core/process/service_notify.h"
#include "gw/core/process/stop_signal.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

// The rounds end on a stop, or when the caller asks them to.
struct Ends {
    const std::atomic<bool>& stop;
    const Wakeup* leave;
    bool operator()() const { return stop || (leave && leave->is_set()); }
};

// Wakes the sleeping lines when a stop is asked for: the signal handler
// can only write to the stop pipe, this thread turns that into a notify.
// The rounds' end is told the same way.
class StopWake {
public:
    explicit StopWake(Ends ends) : ends_(ends) {
        if (pipe2(quit_, O_CLOEXEC) != 0) quit_[0] = quit_[1] = -1;
        thread_ = std::thread([this] { watch(); });
    }
    ~StopWake() {
        if (quit_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = write(quit_[1], &byte, 1);
        }
        thread_.join();
        for (int fd : quit_)
            if (fd >= 0) close(fd);
    }
    // Sleeps until `until` or a stop.
    void sleep_until(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, until, [this] { return ends_(); });
    }

private:
    void watch() {
        pollfd fds[3] = {{quit_[0], POLLIN, 0},
                         {stop_fd(), POLLIN, 0},
                         {ends_.leave ? ends_.leave->fd() : -1, POLLIN, 0}};
        while (::poll(fds, 3, -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents & POLLIN) return;
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }

    const Ends ends_;
    int quit_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// Sleeps until `until`, waking early when a stop is asked for. A line here
// is between polls: it keeps the service watchdog fed.
void nap(Clock::time_point until, const Ends& ends, Watchdog& watchdog, size_t line,
         StopWake& wake) {
    while (!ends()) {
        watchdog.alive(line);
        const auto now = Clock::now();
        if (now >= until) return;
        const auto feed = watchdog.period();
        wake.sleep_until(feed.count() > 0 ? std::min(until, now + feed / 2) : until);
    }
}

bool line_done(const std::vector<Meter*>& line, uint64_t cycles) {
    if (cycles == 0) return false;
    for (const Meter* m : line)
        if (m->cycles() < cycles) return false;
    return true;
}

struct MeterTurn {
    Meter* meter;
    RoundBackoff backoff;

    void poll() {
        if (!backoff.polls()) {
            meter->skip_poll();
            meter->run_posted();  // a request waits for no back-off
            return;
        }
        backoff.polled(meter->poll());
    }
};

// A round is over once every cycle it polled has been released or
// discarded: the line then says so (Meter::end_round), at once, so that the
// history commits the round's rows together and no sooner. A round's last
// cycle may settle during the next round's first poll.
class RoundEnd {
public:
    explicit RoundEnd(const std::vector<Meter*>& line) : line_(line), owed_(line.size()) {}
    // The round's polls are done.
    void polled() {
        for (size_t i = 0; i < line_.size(); ++i) owed_[i] = out(*line_[i]) + line_[i]->held();
        open_ = true;
        check();
    }
    // Says the round's end once its cycles are out (and one was released).
    void check() {
        if (!open_) return;
        uint64_t released = 0;
        for (size_t i = 0; i < line_.size(); ++i) {
            if (out(*line_[i]) < owed_[i]) return;
            released += line_[i]->cycles();
        }
        open_ = false;
        if (released == released_) return;
        released_ = released;
        line_.front()->end_round();
    }

private:
    static uint64_t out(const Meter& m) { return m.cycles() + m.discarded(); }

    const std::vector<Meter*>& line_;
    std::vector<uint64_t> owed_;
    uint64_t released_ = 0;
    bool open_ = false;
};

// What the rounds of every line share.
struct Rounds {
    int interval_ms;
    int backoff_after;
    std::chrono::milliseconds backoff_max;
    bool prove;
    uint64_t cycles;
    const Ends& ends;
    Watchdog& watchdog;
    StopWake& stop_wake;
};

// The round's last completed cycle is held until the line proves quiet:
// the next round's first exchange, or one time-out after its last reply.
// With `prove`, one short read of its meter proves it at once when the next
// round is not about to: 3 registers from 2, a reply of a length no read of
// a cycle has, so a late frame cannot pass for it.
constexpr int kProofFirst = 2, kProofCount = 3;
constexpr std::chrono::milliseconds kProofRoom(20);

void prove_quiet(const std::vector<Meter*>& line, Clock::time_point next) {
    for (Meter* m : line) {
        const auto due = m->settle();
        if (!due) continue;
        const auto now = Clock::now();
        if (*due > now + kProofRoom && next - now >= kProofRoom)
            m->read_registers(kProofFirst, kProofCount);
        return;
    }
}

void poll_rounds(const std::vector<Meter*>& line, size_t index, const Rounds& r, RoundEnd& end) {
    const auto interval = std::chrono::milliseconds(r.interval_ms);
    std::vector<MeterTurn> turns;
    for (Meter* m : line) {
        turns.push_back({m, RoundBackoff(r.backoff_after, interval, r.backoff_max)});
        m->between_exchanges([&line] {
            for (Meter* other : line) other->settle_locked();
        });
    }
    auto next = Clock::now();
    bool said_overloaded = false;
    const Ends& ends = r.ends;
    while (!ends() && !line_done(line, r.cycles)) {
        const auto round = Clock::now();
        bool polled = false;
        for (MeterTurn& t : turns) {
            if (ends()) return;
            if (r.cycles == 0 || t.meter->cycles() + t.meter->held() < r.cycles) {
                t.poll();
                polled = true;
            } else {
                t.meter->run_posted();
            }
            end.check();
        }
        end.polled();
        const auto busy = Clock::now() - round;
        // An interval of 0 polls as fast as the line goes: never overloaded.
        const double load = r.interval_ms > 0 ? std::chrono::duration<double>(busy).count() /
                                                    std::chrono::duration<double>(interval).count()
                                              : 0.0;
        // A round that only waits for held cycles to settle measures nothing.
        if (polled)
            for (Meter* m : line) m->set_bus_load(load);
        if (load > 1 && !said_overloaded && !ends()) {
            said_overloaded = true;
            line.front()->warn(
                "the line's meters cannot be polled within the interval: a round took " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()) +
                " ms of " + std::to_string(r.interval_ms) + " ms");
        }
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        if (r.prove && !ends()) prove_quiet(line, next);
        // Held cycles are released (or discarded) at their time, before the
        // next round.
        for (;;) {
            auto wake = next;
            for (Meter* m : line)
                if (const auto due = m->settle()) wake = std::min(wake, *due);
            end.check();
            if (line_done(line, r.cycles) || ends()) return;
            if (wake >= next) break;
            nap(wake, ends, r.watchdog, index, r.stop_wake);
        }
        nap(next, ends, r.watchdog, index, r.stop_wake);
    }
}

// Polls, then settles what the meters still hold: a stop waits at most one
// time-out for the line to prove their last cycles quiet.
void poll_line(const std::vector<Meter*>& line, size_t index, const Rounds& rounds) {
    RoundEnd end(line);
    poll_rounds(line, index, rounds, end);
    for (Meter* m : line) {
        while (const auto due = m->settle()) std::this_thread::sleep_until(*due);
        m->between_exchanges(nullptr);
    }
    end.polled();  // what a stop broke off ends a round too
}
}  // namespace

bool poll_meters(Gateway& gw, uint64_t cycles, const std::atomic<bool>& stop, const Wakeup* leave) {
    const Ends ends{stop, leave};
    std::map<std::string, std::vector<Meter*>> lines;
    for (auto& m : gw.meters()) {
        m->stop_on(stop);
        lines[line_name(m->config().port)].push_back(m.get());
    }
    const GwConfig& config = gw.config();
    gw.set_polling(true);
    Watchdog watchdog(lines.size());
    StopWake stop_wake(ends);
    const Rounds rounds{config.interval_ms,
                        config.backoff_after,
                        std::chrono::milliseconds(config.backoff_max_ms),
                        config.prove_quiet,
                        cycles,
                        ends,
                        watchdog,
                        stop_wake};
    std::vector<std::thread> threads;
    for (auto& kv : lines) {
        const auto* line = &kv.second;
        const size_t index = threads.size();
        threads.emplace_back([line, index, &rounds, &watchdog] {
            poll_line(*line, index, rounds);
            watchdog.retire(index);
        });
    }
    for (auto& t : threads) t.join();
    gw.set_polling(false);
    for (auto& kv : lines)
        if (!line_done(kv.second, cycles)) return false;
    return true;
}

}  // namespace kovrin::gw
