// The runner's world for one configuration: the plug-in, the event stream,
// the sink and one Meter per configured meter. It knows no output: commands
// add the outputs they want to its bus.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/core/events/sink.h"
#include "gw/core/line/device_gate.h"
#include "gw/core/line/meter.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/record_source.h"

namespace kovrin::gw {

// How a register write ended: the meter's reply and its outcome in words
// ("confirmed", "refused", "unanswered", or "refused: " and why).
struct WriteResult {
    ControlReply reply;
    std::string outcome;
};

class Gateway {
public:
    using WriteDone = std::function<void(const WriteResult&)>;
    // The transport of a meter's line; without one the device opens its port.
    using LineMaker = std::function<std::unique_ptr<ModbusTransport>(const MeterConfig&)>;
    // Throws ConfigError or PluginError with a clear message.
    explicit Gateway(const GwConfig& config, const LineMaker& lines = {});
    ~Gateway();

    EventBus& bus() { return *bus_; }
    // Lets the bus outlive this gateway, never destroyed: an output its
    // finish() left behind still runs on it.
    void leave_bus_behind() { left_buses().push_back(std::move(bus_)); }
    // Hands every meter its newest stored record, and the alarms they had
    // raised and not cleared back to the alarm states.
    void reload_history(RecordSource& source);
    std::vector<std::unique_ptr<Meter>>& meters() { return meters_; }
    Meter* meter(int device_id);
    // Carries out `w` on a meter, on its line's thread between two polls
    // (at once on the caller's while nothing polls), and calls `done` from
    // there. Every writer goes through here: only here is a WriteKey made.
    // `asker` says who asked and through which path, for the write log.
    void write(int device_id, plugin_tables::RegisterWrite w, WriteDone done,
               const std::string& asker = {});
    // Where each write is said once it ended (who asked, what, the outcome).
    void log_writes(std::function<void(const std::string&)> log) { write_log_ = std::move(log); }
    // Runs `task` with the meter on its line's thread between two polls (at
    // once on the caller's while nothing polls); false when there is no such
    // meter.
    bool on_line(int device_id, std::function<void(Meter&)> task);
    // Set while poll_meters() runs the lines. Turned off once they have
    // ended: what was posted to them and never taken is carried out first,
    // on the caller's thread.
    void set_polling(bool on);
    bool polling() const { return polling_; }
    GatewaySink& sink() { return *sink_; }
    const GwConfig& config() const { return config_; }
    const Plugin& plugin() const { return *plugin_; }

private:
    GwConfig config_;
    static std::vector<std::unique_ptr<EventBus>>& left_buses();

    std::unique_ptr<EventBus> bus_ = std::make_unique<EventBus>();
    std::unique_ptr<Plugin> plugin_;
    std::unique_ptr<GatewaySink> sink_;
    DeviceGate gate_;
    std::vector<std::unique_ptr<Meter>> meters_;
    std::function<void(const std::string&)> write_log_;
    std::atomic<bool> polling_{false};
    std::mutex posting_;
    bool posts_taken_ = false;  // by the line threads (guarded by posting_)
};

}  // namespace kovrin::gw
