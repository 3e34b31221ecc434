/*
 * Builds the plug-in, sink and meters of one configuration and brings writes and other tasks to
 * them. on_line() either posts a task to the meter's queue, while the line threads take posts, or
 * runs it at once on the caller's thread. set_polling() switches between the two under the lock
 * on_line() posts under, then runs what is left. write() goes through on_line() and reports each
 * outcome, refusals included, through one callback.
 */
#include "gw/core/gateway.h"

#include "gw/core/events/event_text.h"

namespace kovrin::gw {

Gateway::Gateway(const GwConfig& config, const LineMaker& lines) : config_(config) {
    check_ports(config_);
    plugin_ =
        std::make_unique<Plugin>(config_.plugin.empty() ? default_plugin_path() : config_.plugin);
    // The confirm cycles are in place before a device exists, so no report is judged without them.
    sink_ = std::make_unique<GatewaySink>(*bus_);
    for (const auto& m : config_.meters)
        for (const auto& [signal, s] : m.signals)
            sink_->confirm_alarms(m.device_id, signal, s.confirm_cycles);
    for (const auto& m : config_.meters)
        meters_.push_back(std::make_unique<Meter>(plugin_->create_device(), m, *sink_, gate_,
                                                  lines ? lines(m) : nullptr));
}

// Devices go before the library that holds their code.
Gateway::~Gateway() { meters_.clear(); }

// Never destroyed, not even at exit: the threads on them may still run.
std::vector<std::unique_ptr<EventBus>>& Gateway::left_buses() {
    static auto* buses = new std::vector<std::unique_ptr<EventBus>>;
    return *buses;
}

// Meter::reload() takes the gate itself and the gate's mutex is not recursive, so it is taken here
// only after the loop over the meters.
void Gateway::reload_history(RecordSource& source) {
    for (auto& m : meters_)
        if (auto stored = source.newest_record(m->id())) m->reload(*stored);
    // An alarm of a signal no longer configured is not taken on: nothing
    // would clear it.
    std::lock_guard<DeviceGate> hold(gate_);
    for (const KeptAlarm& a : source.raised_alarms()) {
        const Meter* m = meter(a.device_id);
        if (m && m->config().signals.count(a.signal_id)) sink_->restore_alarm(a);
    }
}

Meter* Gateway::meter(int device_id) {
    for (auto& m : meters_)
        if (m->id() == device_id) return m.get();
    return nullptr;
}

namespace {
// "register 4096 = 1200" or "registers 4096.. = 1200, 1201".
std::string write_text(const plugin_tables::RegisterWrite& w) {
    std::string values;
    for (uint16_t v : w.values) values += (values.empty() ? "" : ", ") + std::to_string(v);
    return (w.values.size() > 1 ? "registers " + std::to_string(w.first) + ".. = "
                                : "register " + std::to_string(w.first) + " = ") +
           values;
}
}  // namespace

void Gateway::write(int device_id, plugin_tables::RegisterWrite w, WriteDone done,
                    const std::string& asker) {
    // Said once it ended, whatever the outcome.
    auto told = [this, device_id, what = write_text(w), asker,
                 done = std::move(done)](const WriteResult& r) {
        if (write_log_)
            write_log_(meter_label(device_id, meter_names(config_.meters)) + ": write of " + what +
                       (asker.empty() ? "" : " asked by " + asker) + ": " + r.outcome);
        done(r);
    };
    // An unknown meter is refused here, so on_line() below finds it and its result needs no check.
    Meter* m = meter(device_id);
    if (!m || w.values.empty()) {
        WriteResult r;
        r.outcome =
            m ? "refused: no value to write" : "refused: no meter " + std::to_string(device_id);
        told(r);
        return;
    }
    on_line(device_id, [w = std::move(w), told = std::move(told)](Meter& meter) {
        WriteResult r;
        r.reply = meter.write(WriteKey(), w);
        // A non-zero result means the device turned the request down itself, so the outcome code
        // is not read.
        r.outcome = r.reply.result != 0 ? "refused: the meter does not take this write"
                                        : write_outcome_text(r.reply.outcome);
        told(r);
    });
}

bool Gateway::on_line(int device_id, std::function<void(Meter&)> task) {
    Meter* m = meter(device_id);
    if (!m) return false;
    {
        // Flag and post share one lock: a task is either queued before set_polling(false) clears
        // the flag, and run there at the latest, or sees it cleared and runs below.
        std::lock_guard<std::mutex> lock(posting_);
        if (posts_taken_) {
            m->post([m, task = std::move(task)] { task(*m); });
            return true;
        }
    }
    task(*m);
    return true;
}

void Gateway::set_polling(bool on) {
    {
        // Cleared before the queues are emptied, so nothing can be posted behind the last
        // run_posted().
        std::lock_guard<std::mutex> lock(posting_);
        posts_taken_ = on;
    }
    if (!on)
        for (auto& m : meters_) m->run_posted();
    polling_ = on;
}

}  // namespace kovrin::gw
