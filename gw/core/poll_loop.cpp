#include "gw/core/poll_loop.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <thread>
#include <vector>

#include "gw/core/config.h"
#include "gw/core/gateway.h"
#include "gw/core/service_notify.h"

namespace {
using Clock = std::chrono::steady_clock;

// Sleeps until `until`, waking early when `stop` is set. A line here is
// between polls: it keeps the service watchdog fed.
void nap(Clock::time_point until, const std::atomic<bool>& stop, Watchdog& watchdog, size_t line) {
    const auto slice = std::chrono::milliseconds(20);
    while (!stop) {
        watchdog.alive(line);
        const auto now = Clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(slice, until - now));
    }
}

bool line_done(const std::vector<Meter*>& line, uint64_t cycles) {
    if (cycles == 0) return false;
    for (const Meter* m : line)
        if (m->cycles() < cycles) return false;
    return true;
}

// A meter that failed `after` polls in a row is left out of the rounds in
// between: polled every 2, 4, 8, ... intervals, at most every `max_rounds`.
struct Backoff {
    int after = 3;
    uint64_t max_rounds = 60;
};

struct MeterTurn {
    Meter* meter;
    int failed = 0;     // polls in a row without a completed cycle
    uint64_t wait = 0;  // rounds still to leave out

    void poll(const Backoff& b) {
        if (wait > 0) {
            --wait;
            meter->skip_poll();
            return;
        }
        if (meter->poll()) {
            failed = 0;
            return;
        }
        ++failed;
        if (b.after <= 0 || failed < b.after) return;
        const int doublings = std::min(failed - b.after + 1, 62);
        wait = std::min<uint64_t>(uint64_t{1} << doublings, b.max_rounds) - 1;
    }
};

void poll_line(const std::vector<Meter*>& line, int interval_ms, const Backoff& backoff,
               uint64_t cycles, const std::atomic<bool>& stop, Watchdog& watchdog, size_t index) {
    const auto interval = std::chrono::milliseconds(interval_ms);
    std::vector<MeterTurn> turns;
    for (Meter* m : line) turns.push_back({m});
    auto next = Clock::now();
    while (!stop && !line_done(line, cycles)) {
        for (MeterTurn& t : turns) {
            if (stop) return;
            if (cycles == 0 || t.meter->cycles() + t.meter->held() < cycles) t.poll(backoff);
        }
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        // Held cycles are released (or discarded) at their time, before the
        // next round.
        for (;;) {
            auto wake = next;
            for (Meter* m : line)
                if (const auto due = m->settle()) wake = std::min(wake, *due);
            if (line_done(line, cycles) || stop) return;
            if (wake >= next) break;
            nap(wake, stop, watchdog, index);
        }
        nap(next, stop, watchdog, index);
    }
}
}  // namespace

bool poll_meters(Gateway& gw, uint64_t cycles, const std::atomic<bool>& stop) {
    std::map<std::string, std::vector<Meter*>> lines;
    for (auto& m : gw.meters()) {
        m->stop_on(stop);
        lines[line_name(m->config().port)].push_back(m.get());
    }
    const int interval = gw.config().interval_ms;
    Backoff backoff;
    backoff.after = gw.config().backoff_after;
    backoff.max_rounds = std::max<uint64_t>(
        1, static_cast<uint64_t>(gw.config().backoff_max_ms) / std::max(interval, 1));
    Watchdog watchdog(lines.size());
    std::vector<std::thread> threads;
    for (auto& kv : lines) {
        const auto* line = &kv.second;
        const size_t index = threads.size();
        threads.emplace_back([line, interval, backoff, cycles, &stop, &watchdog, index] {
            poll_line(*line, interval, backoff, cycles, stop, watchdog, index);
            watchdog.retire(index);
        });
    }
    for (auto& t : threads) t.join();
    for (auto& kv : lines)
        if (!line_done(kv.second, cycles)) return false;
    return true;
}
