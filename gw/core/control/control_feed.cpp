/*
 * Folds the stream of events into the latest state of each meter and uplink, and serves it as a
 * status document or as lines to subscribers. write() updates seen_ and uplinks_ and queues each
 * event's JSON; the bell then wakes the reader, which collects its lines with take(). A new
 * subscriber starts with picture(), the kept state as events, and gets the live ones after it.
 * mutex_ guards the kept state and the queues: the public calls that use them lock it, while
 * keep(), queue() and picture() expect it to be held.
 */
#include "gw/core/control/control_feed.h"

#include <algorithm>
#include <variant>

#include "framework/endpoint.h"
#include "gw/core/control/control_dispatch.h"
#include "gw/core/events/event_text.h"
#include "gw/core/events/json_line.h"
#include "gw/core/line/round_estimate.h"

namespace kovrin::gw {

ControlFeed::ControlFeed(const GwConfig& config, std::shared_ptr<ControlBell> bell, BusLoad load)
    : config_(config), bell_(std::move(bell)), load_(std::move(load)) {}

// The kinds of run --json: every one but the outputs' bookkeeping.
OutputOptions ControlFeed::options() {
    OutputOptions o("subscribers");
    // Walks the alternatives of EventBody by index, so the cast relies on EventKind numbering them
    // in the same order from 0.
    for (size_t k = 0; k < std::variant_size_v<EventBody>; ++k)
        if (bookkeeping(static_cast<EventKind>(k))) o.leaving_out(static_cast<EventKind>(k));
    return o;
}

void ControlFeed::keep(const Event& e) {
    // Uplinks are kept by name, and the return comes before seen_ is touched, so their events make
    // no meter entry.
    if (const auto* u = e.as<UplinkBody>()) {
        uplinks_.insert_or_assign(u->uplink, e);
        return;
    }
    // Makes an entry for whatever device_id the event carries. status_line looks up configured
    // meters only, and picture() prints nothing for an entry that holds no state.
    Seen& s = seen_[e.device_id];
    if (const MeterTally* t = e.tally(); t && !e.is<ErrorBody>()) {
        // The count does not go back when a tally with a lower one arrives: 120 followed by 118
        // stays 120. The counters are taken from the latest tally.
        s.cycles = std::max(s.cycles, t->cycles);
        s.counters_now = t->counters;
    }
    switch (e.kind()) {
        case EventKind::Status:
            s.status = e;
            break;
        case EventKind::Values:
            s.values = e;
            break;
        case EventKind::Counters:
            s.counters = e;
            break;
        case EventKind::Error:
            s.error = e;
            break;
        case EventKind::Record:
            // A reloaded record leaves the time alone, so the age in the status line does not
            // count from it.
            if (!e.reloaded) s.last_cycle = e.ts;
            break;
        case EventKind::Alarm:
            // A cleared alarm is erased, so the map holds just the raised ones and its size is the
            // count that status_line reports.
            if (e.as<AlarmBody>()->raised)
                s.alarms.insert_or_assign(e.as<AlarmBody>()->signal_id, e);
            else
                s.alarms.erase(e.as<AlarmBody>()->signal_id);
            break;
        default:
            break;
    }
}

void ControlFeed::queue(const std::string& line) {
    for (auto& [id, sub] : subscribers_) {
        // A full queue keeps its older lines and drops the new one. The test is >= because the
        // opening picture is not cut to the limit: 5 lines under a limit of 3 stay, and events are
        // dropped until take() empties the queue.
        if (sub.lines.size() >= sub.limit)
            ++sub.dropped;
        else
            sub.lines.push_back(line);
    }
}

void ControlFeed::write(const std::vector<Event>& batch) {
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : batch) {
            // Done even without subscribers, so that a later one gets a full picture; the JSON
            // text is made only when somebody will read it.
            keep(e);
            if (subscribers_.empty()) continue;
            queue(event_json(e));
            any = true;
        }
    }
    // Rung once per batch and after the lock is released, so the woken thread does not run into
    // mutex_.
    if (any && bell_) bell_->ring();
}

std::vector<std::string> ControlFeed::picture() const {
    std::vector<std::string> lines;
    for (const auto& [id, s] : seen_) {
        for (const auto* e : {&s.status, &s.values}) {
            if (*e) lines.push_back(event_json(**e));
        }
        // Without a counters event, cycles above 0 still give a line, built on an event made here.
        // With one, its tally is replaced: an event that said 100 cycles goes out with 104 if a
        // later tally brought that.
        if (s.counters || s.cycles > 0) {
            // The newest tally: a counters event may be a minute old.
            Event c = s.counters ? *s.counters : Event(id, CountersBody{});
            c.as<CountersBody>()->tally = {s.cycles, s.counters_now};
            lines.push_back(event_json(c));
        }
        for (const auto& [signal, e] : s.alarms) lines.push_back(event_json(e));
    }
    for (const auto& [name, e] : uplinks_) lines.push_back(event_json(e));
    return lines;
}

int ControlFeed::subscribe(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_id_++;
    // A limit of 0 is raised to 1, as 0 would drop every event. The picture is taken under the
    // same lock that adds the subscriber, so no event falls between the two or is sent twice.
    Subscriber sub{std::max<size_t>(limit, 1), picture(), 0};
    subscribers_.emplace(id, std::move(sub));
    return id;
}

void ControlFeed::unsubscribe(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(id);
}

std::vector<std::string> ControlFeed::take(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return {};
    std::vector<std::string> out;
    // The note goes ahead of the queued lines, and the count is reset so that each loss is told
    // once.
    if (it->second.dropped > 0) {
        Event note(
            0, WarningBody{"this subscriber read too slowly: " +
                           std::to_string(it->second.dropped) + " events dropped for it alone"});
        out.push_back(event_json(note));
        it->second.dropped = 0;
    }
    out.insert(out.end(), std::make_move_iterator(it->second.lines.begin()),
               std::make_move_iterator(it->second.lines.end()));
    // The strings were moved out but still fill the queue; clearing it makes room again up to the
    // limit.
    it->second.lines.clear();
    return out;
}

bool ControlFeed::waiting(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = subscribers_.find(id);
    return it != subscribers_.end() && (!it->second.lines.empty() || it->second.dropped > 0);
}

std::string ControlFeed::status_line(std::chrono::system_clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each text starts with its bracket, so a size above 1 means that an element is already there
    // and a comma is due.
    std::string meters = "[", lines = "[", uplinks = "[";
    std::map<std::string, std::vector<const MeterConfig*>> by_line;
    for (const MeterConfig& m : config_.meters) {
        by_line[framework::line_name(m.port)].push_back(&m);
        const auto found = seen_.find(m.device_id);
        // Stands for a meter without events: it reads as "not_ready" with zero counts. It must
        // outlive `s`, which may refer to it.
        const Seen empty;
        const Seen& s = found == seen_.end() ? empty : found->second;
        JsonLine o;
        o.num("device_id", m.device_id).str("name", m.name).str("location", m.location);
        o.str("port", m.port);
        o.str("state", s.status ? s.status->as<StatusBody>()->state : "not_ready");
        if (s.last_cycle) {
            o.str("last_cycle", iso_time(*s.last_cycle));
            o.num(
                "last_cycle_age_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_cycle).count());
        }
        o.num("cycles", static_cast<int64_t>(s.cycles));
        o.num("requests", static_cast<int64_t>(s.counters_now.requests));
        o.num("errors", static_cast<int64_t>(s.counters_now.errors));
        o.num("alarms", static_cast<int64_t>(s.alarms.size()));
        o.str("last_error", s.error ? s.error->as<ErrorBody>()->message : "");
        if (s.error) o.str("last_error_ts", iso_time(s.error->ts));
        meters += (meters.size() > 1 ? "," : "") + o.text();
    }
    for (const auto& [line, on] : by_line) {
        // Any meter of the line can stand for it, and `on` has at least one, since entries are
        // made only by the push_back above. Without a load function the load is 0.
        const double load = load_ ? load_(on.front()->device_id) : 0.0;
        JsonLine o;
        o.str("line", line);
        std::string ids = "[";
        for (const MeterConfig* m : on)
            ids += (ids.size() > 1 ? "," : "") + std::to_string(m->device_id);
        o.raw("meters", ids + "]").real("bus_load", static_cast<float>(load));
        // The load is a share of the interval: 0.25 of 1000 ms gives 250. Adding 0.5 rounds where
        // the cast alone would cut off.
        o.num("round_ms", static_cast<int64_t>(load * config_.interval_ms + 0.5));
        std::vector<MeterConfig> meters;
        for (const MeterConfig* m : on) meters.push_back(*m);
        const auto estimate = estimate_round(meters, config_.prove_quiet).answered;
        // Whole-number rounding to the nearest: a count of 12499 gives 12, 12500 gives 13.
        o.num("estimate_ms", (estimate.count() + 500) / 1000);
        lines += (lines.size() > 1 ? "," : "") + o.text();
    }
    for (const auto& [name, e] : uplinks_) {
        // Not null, because keep() puts only events with an UplinkBody into uplinks_.
        const auto* u = e.as<UplinkBody>();
        JsonLine o;
        o.str("uplink", name).str("state", u->state).str("detail", u->detail);
        o.num("backlog", static_cast<int64_t>(u->counters.backlog));
        o.num("dropped", static_cast<int64_t>(u->counters.dropped));
        uplinks += (uplinks.size() > 1 ? "," : "") + o.text();
    }
    JsonLine doc;
    doc.boolean("ok", true).num("interval_ms", config_.interval_ms);
    doc.raw("meters", meters + "]").raw("lines", lines + "]").raw("uplinks", uplinks + "]");
    return doc.text();
}

}  // namespace kovrin::gw
