// What the control socket knows of the running service: an output on the
// bus that keeps each meter's latest state (for `status`) and hands every
// event, as the JSON line of `--json`, to each subscriber's bounded queue.
// A subscriber that reads too slowly loses lines of its own queue alone and
// is told how many.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/events/event.h"

namespace kovrin::gw {

class ControlBell;

class ControlFeed : public Output {
public:
    // Lines a subscriber's queue holds before it drops.
    static constexpr size_t kSubscriberQueue = 1024;
    // The busy time per interval of each meter's line, read when asked.
    using BusLoad = std::function<double(int device_id)>;

    ControlFeed(const GwConfig& config, std::shared_ptr<ControlBell> bell, BusLoad load = {});

    static OutputOptions options();
    void write(const std::vector<Event>& batch) override;

    // A new subscriber, its queue holding the current picture first: each
    // meter's last status, values and counters, its active alarms and the
    // uplinks' states.
    int subscribe(size_t limit = kSubscriberQueue);
    void unsubscribe(int id);
    // The lines queued for `id` since the last call (a warning line first
    // when some were dropped); empty when none.
    std::vector<std::string> take(int id);
    bool waiting(int id) const;

    // The `status` answer: one JSON object, its meters in the
    // configuration's order, its lines and uplinks.
    std::string status_line(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

private:
    struct Seen {
        std::optional<Event> status, values, counters, error;
        std::map<std::string, Event> alarms;  // active, by signal id
        std::optional<std::chrono::system_clock::time_point> last_cycle;
        uint64_t cycles = 0;
        ModbusCounters counters_now{};
    };
    struct Subscriber {
        size_t limit;
        std::vector<std::string> lines;
        uint64_t dropped = 0;
    };
    void keep(const Event& e);
    std::vector<std::string> picture() const;
    void queue(const std::string& line);

    GwConfig config_;
    std::shared_ptr<ControlBell> bell_;
    BusLoad load_;
    mutable std::mutex mutex_;
    std::map<int, Seen> seen_;
    std::map<std::string, Event> uplinks_;
    std::map<int, Subscriber> subscribers_;
    int next_id_ = 1;
};

}  // namespace kovrin::gw
