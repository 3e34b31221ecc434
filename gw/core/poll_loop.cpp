#include "gw/core/poll_loop.h"

#include <stdlib.h>

#include <chrono>
#include <climits>
#include <map>
#include <thread>
#include <vector>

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

// Two names of one device are one line.
std::string line_of(const std::string& port) {
    char buf[PATH_MAX];
    return realpath(port.c_str(), buf) ? std::string(buf) : port;
}

void poll_line(const std::vector<Meter*>& line, int interval_ms, uint64_t cycles,
               const std::atomic<bool>& stop, Watchdog& watchdog, size_t index) {
    const auto interval = std::chrono::milliseconds(interval_ms);
    auto next = Clock::now();
    while (!stop && !line_done(line, cycles)) {
        for (Meter* m : line) {
            if (stop) return;
            if (cycles == 0 || m->cycles() < cycles) m->poll();
        }
        if (line_done(line, cycles)) return;
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        nap(next, stop, watchdog, index);
    }
}
}  // namespace

bool poll_meters(Gateway& gw, uint64_t cycles, const std::atomic<bool>& stop) {
    std::map<std::string, std::vector<Meter*>> lines;
    for (auto& m : gw.meters()) lines[line_of(m->config().port)].push_back(m.get());
    const int interval = gw.config().interval_ms;
    Watchdog watchdog(lines.size());
    std::vector<std::thread> threads;
    for (auto& kv : lines) {
        const auto* line = &kv.second;
        const size_t index = threads.size();
        threads.emplace_back([line, interval, cycles, &stop, &watchdog, index] {
            poll_line(*line, interval, cycles, stop, watchdog, index);
            watchdog.retire(index);
        });
    }
    for (auto& t : threads) t.join();
    for (auto& kv : lines)
        if (!line_done(kv.second, cycles)) return false;
    return true;
}
