/*
 * Drives one device: poll() refreshes it while its events are collected, adds the value report,
 * and queues the cycle in held_. settle_held() then judges the queued cycles, oldest first, and
 * releases or discards each once the line watch allows a verdict. Events made meanwhile wait
 * behind the newest held cycle, so the order stays. The gate's mutex is not recursive: methods
 * that take it must not be called with it held, while publish(), error(), drain(), settle_held()
 * and check_status() rely on a caller that holds it.
 */
#include "gw/core/line/meter.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/line.h"
#include "framework/link.h"
#include "gw/core/events/sink.h"
#include "gw/core/line/device_gate.h"
#include "gw/core/plugin/record_fields.h"
#include "gw/core/plugin/report_values.h"
#include "host/spmodbus.h"

namespace kovrin::gw {

using namespace framework;

Meter::Meter(SMDSPDevice* dev, const MeterConfig& config, GatewaySink& sink, DeviceGate& gate,
             std::unique_ptr<ModbusTransport> transport)
    : dev_(dev), modbus_(dynamic_cast<SPModbus*>(dev)), config_(config), sink_(sink), gate_(gate) {
    const std::string name = "meter " + std::to_string(config_.device_id);
    if (!modbus_) throw ConfigError(name + ": the plug-in's device is not a Modbus device");
    std::lock_guard<DeviceGate> hold(gate_);
    // Attached before Init(), so calls the device makes to its host there already have a sink.
    dev_->attach_sink(&sink_);
    if (transport) modbus_->link().transport = std::move(transport);
    int rc = -1;
    try {
        dev_->Init(std::weak_ptr<SMDController>(), static_cast<unsigned>(config_.device_id),
                   config_.settings);
        rc = dev_->InitSetting(config_.settings);
    } catch (const Json::Exception& e) {
        // The device reads its settings with jsoncpp and lets its refusal pass.
        throw ConfigError(name + ": settings refused: the device cannot read them (" + e.what() +
                          ")");
    } catch (const std::exception& e) {
        throw ConfigError(name + ": settings refused: " + e.what());
    }
    ModbusLink& link = modbus_->link();
    if (rc < 0 || !link.transport) {
        const std::string why = link.last_error.empty() ? "no serial line" : link.last_error;
        throw ConfigError(name + ": settings refused: " + why);
    }
    for (const auto& [signal, s] : config_.signals) {
        dev_->signal_config[signal] = s.config;
        dev_->signal_thresholds[signal] = s.threshold;
    }
    // A missing, zero or negative timeout leaves response_timeout_ as it was initialised.
    const Json::Value& timeout = config_.settings["timeout_ms"];
    if (timeout.isInt() && timeout.asInt() > 0)
        response_timeout_ = std::chrono::milliseconds(timeout.asInt());
    // Wrapped only once the settings have passed: from here on each exchange of the device lets go
    // of the gate.
    link.transport = std::make_unique<GatedTransport>(std::move(link.transport), gate_);
    link.on_failure = [this](const std::string& why) { error(why); };
}

Meter::~Meter() {
    std::lock_guard<DeviceGate> hold(gate_);
    dev_.reset();
}

const ModbusCounters& Meter::counters() const { return modbus_->link().counters; }

Event Meter::event(EventBody body) const {
    Event e = sink_.event(id(), std::move(body));
    // Stamped with the cycles released so far; settle_held() corrects the number for the events of
    // a held cycle.
    if (MeterTally* t = e.tally()) *t = {cycles_, counters()};
    return e;
}

void Meter::publish(Event e) {
    // holding_ is set only while poll() asks for its report, so just the report and its values
    // join the cycle; an error made then takes the way below.
    if (holding_ && (e.is<ReportBody>() || e.is<ValuesBody>()))
        return holding_->push_back(std::move(e));
    // Nothing overtakes a held cycle: the meter's events keep their order.
    if (!held_.empty()) return held_.back().later.push_back(std::move(e));
    sink_.bus().publish(e);
}

void Meter::end_round() { sink_.bus().publish(Event(id(), RoundBody{})); }

void Meter::error(const std::string& message) { publish(event(ErrorBody{message})); }

void Meter::warn(const std::string& message) {
    // Takes the gate, so unlike error() it is for callers that do not hold it.
    std::lock_guard<DeviceGate> hold(gate_);
    publish(event(WarningBody{message}));
}

bool Meter::reload(const KeptRecord& kept) {
    std::lock_guard<DeviceGate> hold(gate_);
    const std::vector<unsigned char>& stored = kept.bytes;
    // A record of another meter is not this meter's last reading.
    const auto named = plugin_tables::record_device_id(stored);
    // A record whose bytes name no device is let through.
    if (named && *named != static_cast<uint32_t>(id())) {
        error("stored record names device " + std::to_string(*named) + ", not " +
              std::to_string(id()) + ": not reloaded");
        return false;
    }
    // Set before the first event of the replay and lifted only after check_status(), so that the
    // status event carries the record's time too.
    sink_.set_reloading(id(), true, kept.stored_at);
    reload_updated_ = record_update_text(stored);
    publish(event(LoadedBody{stored}));
    const std::string bytes(stored.begin(), stored.end());
    const bool loaded = static_cast<VDeviceInterface*>(dev_.get())->LoadFromCache(bytes) == 1;
    if (!loaded) {
        error("stored record of " + std::to_string(bytes.size()) + " bytes refused");
    } else {
        reloaded_ = true;
        request_report();
    }
    check_status();
    sink_.set_reloading(id(), false);
    reload_updated_.clear();
    return loaded;
}

void Meter::drain() {
    ModbusLink& link = modbus_->link();
    const uint64_t silent = link.counters.silent;
    while (!(stop_ && *stop_) && link.service(*modbus_))
        if (between_) between_();
    link.pending.reset();  // a cycle broken off by the stop flag
    // Several unanswered exchanges in one run give a single error: silent going from 4 to 6
    // reports once.
    if (link.counters.silent != silent) error("no reply");
}

void Meter::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
}

void Meter::run_posted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        // Swapped out so the tasks run without the lock: a task may post another, which waits for
        // the next call.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
}

ModbusReply Meter::read_registers(int first, int count) {
    std::lock_guard<DeviceGate> hold(gate_);
    return modbus_->link().read(first, count);
}

std::string Meter::last_failure() const {
    std::lock_guard<DeviceGate> hold(gate_);
    return modbus_->link().last_error;
}

bool Meter::poll() {
    // Done before the gate is taken, since a posted write takes it itself.
    run_posted();
    std::lock_guard<DeviceGate> hold(gate_);
    const auto began = std::chrono::steady_clock::now();
    const uint64_t before = sink_.published(id());
    std::vector<Event> cycle;
    sink_.hold(id(), &cycle);
    try {
        dev_->RefreshStatus();
        drain();
    } catch (const std::exception& e) {
        // Drops what was pending, so the next poll does not resume the failed cycle.
        modbus_->link().pending.reset();
        error(std::string("device failed: ") + e.what());
    }
    // Lifted before `cycle` is moved or ends, since the sink holds only a pointer to it.
    sink_.hold(id(), nullptr);
    // A record published during the refresh makes the cycle complete; otherwise the events
    // collected are dropped with `cycle`.
    const bool completed = sink_.published(id()) > before;
    if (completed) {
        holding_ = &cycle;
        request_report();
        holding_ = nullptr;
        held_.push_back({std::move(cycle), {began, watch()}, {}});
        settle_held();
    } else if (clock_step_s_ > 0 && dev_->data_ready && !dev_->last_update.is_special()) {
        // A poll without a record makes the reading the device still has older by the step: at 60
        // seconds, three such polls put last_update back by 180.
        dev_->last_update -= boost::posix_time::seconds(clock_step_s_);
    }
    check_status();
    return completed;
}

LineWatch Meter::watch() const { return modbus_->link().transport->watch(); }

std::optional<std::chrono::steady_clock::time_point> Meter::settle() {
    std::lock_guard<DeviceGate> hold(gate_);
    const size_t before = held_.size();
    auto next = settle_held();
    if (held_.size() != before) check_status();
    return next;
}

void Meter::settle_locked() {
    if (held_.empty()) return;
    const size_t before = held_.size();
    settle_held();
    if (held_.size() != before) check_status();
}

std::optional<std::chrono::steady_clock::time_point> Meter::settle_held() {
    while (!held_.empty()) {
        HeldCycle& h = held_.front();
        const auto now = std::chrono::steady_clock::now();
        const Verdict verdict = h.record.judge(watch(), response_timeout_, now);
        if (verdict == Verdict::Discard) {
            ++discarded_;
            // Moved out first, because pop_front() destroys the cycle. The error and these go
            // straight to the bus: publish() would put them behind the next held cycle.
            std::vector<Event> later = std::move(h.later);
            held_.pop_front();
            sink_.bus().publish(event(ErrorBody{
                "cycle discarded: the line was disturbed before it was proven quiet (a late "
                "reply may have been taken)"}));
            for (const Event& l : later) sink_.bus().publish(l);
            continue;
        }
        // The younger cycles wait too, whatever their own verdict would be, so that cycles leave
        // in order; the caller gets the time to ask again.
        if (verdict == Verdict::Hold) return h.record.due(response_timeout_);
        // Only released cycles count. Events made at count 4 are stamped 5 here, before release()
        // publishes them.
        ++cycles_;
        reloaded_ = false;
        for (Event& e : h.events)
            if (MeterTally* t = e.tally()) t->cycles = cycles_;
        sink_.release(h.events);
        for (const Event& l : h.later) sink_.bus().publish(l);
        held_.pop_front();
    }
    return std::nullopt;
}

// Blocks until no cycle is held; settle() lets go of the gate before each sleep. An older held
// cycle released meanwhile also makes the result true.
bool Meter::poll_settled() {
    const uint64_t before = cycles_;
    poll();
    while (const auto due = settle()) std::this_thread::sleep_until(*due);
    return cycles_ > before;
}

void Meter::request_report() {
    std::optional<std::string> text = plugin_tables::report_text(*dev_);
    if (!text) {
        error("value report refused");
        return;
    }
    // An unchanged report gives no event, neither the text nor the values.
    if (*text == report_) return;
    report_ = std::move(*text);
    Event report = event(ReportBody{report_});
    const auto made = report.ts;
    publish(std::move(report));
    ReportNumbers numbers;
    // A text that does not parse has still been published as a report.
    if (!parse_report(report_, numbers)) return;
    // The device stamps a record it is handed as new: a replay tells the
    // stored record's own update time.
    if (!reload_updated_.empty()) numbers.updated = reload_updated_;
    Event values = event(ValuesBody{std::move(numbers)});
    values.ts = made;  // one report, one time
    publish(std::move(values));
}

void Meter::check_status() {
    std::string now;
    try {
        // Asked only for whether it throws: the exception's text is then the device's status.
        dev_->Get_Value(0, std::string());
        now = "value";
    } catch (const std::out_of_range& e) {
        now = e.what();
    }
    // Fresh only once a cycle of this run was released: before, the device
    // holds what a stored record or a discarded cycle left in it.
    std::string state = meter_state(now, reloaded_);
    if (state == "fresh" && cycles_ == 0) state = "not_ready";
    if (now == status_ && state == state_) return;
    status_ = now;
    state_ = state;
    publish(event(StatusBody{status_, state_}));
}

ControlReply Meter::control(int code, const std::vector<unsigned char>& body) {
    // Codes with a write shape get a default reply without reaching the device; writes go through
    // write(), which needs a WriteKey.
    if (plugin_tables::write_shape(code)) return {};
    std::lock_guard<DeviceGate> hold(gate_);
    return exchange(code, body);
}

ControlReply Meter::write(const WriteKey&, const plugin_tables::RegisterWrite& w) {
    std::lock_guard<DeviceGate> hold(gate_);
    // A copy, since counters() returns a reference to the live numbers.
    const ModbusCounters before = counters();
    ControlReply reply = exchange(plugin_tables::write_code(w), plugin_tables::write_body(w));
    // The link's pending exchanges are run before the device is asked for the outcome.
    drain();
    // Stays -1 if the device fills in nothing, which reads as "unanswered".
    int outcome = -1;
    int n = 0;
    dev_->DeviceIoControl(plugin_tables::kWriteOutcome, nullptr, 0, &outcome, sizeof outcome, n);
    reply.outcome = outcome;
    const ModbusCounters& after = counters();
    reply.sent = after.requests > before.requests;
    if (after.errors > before.errors)
        reply.failure = modbus_->link().last_error;
    else if (after.silent > before.silent)
        reply.failure = "no reply";
    return reply;
}

ControlReply Meter::exchange(int code, const std::vector<unsigned char>& body) {
    ControlReply reply;
    std::vector<unsigned char> out(65536);
    int used = 0;
    reply.result = dev_->DeviceIoControl(code, body.empty() ? nullptr : body.data(),
                                         static_cast<int>(body.size()), out.data(),
                                         static_cast<int>(out.size()), used);
    // A length outside the buffer leaves the reply's bytes empty.
    if (used > 0 && used <= static_cast<int>(out.size()))
        reply.out.assign(out.begin(), out.begin() + used);
    return reply;
}

void Meter::skip_poll() {
    std::lock_guard<DeviceGate> hold(gate_);
    ++skipped_polls_;
}

void Meter::publish_counters() {
    std::lock_guard<DeviceGate> hold(gate_);
    CountersBody c;
    c.skipped_polls = skipped_polls_;
    c.discarded = discarded_;
    // The load is kept in millionths: 250000 becomes 0.25.
    c.bus_load = bus_load_ppm_ / 1e6;
    const LineWatch w = watch();
    // The larger of the window the line reports and the one that follows from this meter's
    // response timeout.
    c.late_window_ms =
        std::max(w.late_window, Line::late_window(response_timeout_.count())).count();
    c.widest_late_ms = w.widest_late.count();
    c.drops = sink_.bus().drops();
    publish(event(std::move(c)));
}

const char* write_outcome_text(int outcome) {
    switch (outcome) {
        case 1:
            return "confirmed";
        case 3:
            return "refused";
        default:
            return "unanswered";
    }
}

}  // namespace kovrin::gw
