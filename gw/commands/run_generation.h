// What `run` makes of one configuration: the gateway with its meters and
// lines, and the outputs on its bus. A reload ends one generation and
// starts the next; the history's database is what they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gw/commands/mqtt_uplink.h"
#include "gw/commands/usable_config.h"
#include "gw/core/control/control_server.h"
#include "gw/core/gateway.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_output.h"
#include "gw/outputs/http/http_output.h"
#include "gw/outputs/mqtt/mqtt_output.h"
#include "gw/outputs/run_journal.h"

namespace kovrin::gw {

class Wakeup;

// What stays the same from one generation to the next.
struct RunSettings {
    std::FILE* data = nullptr;  // where the events go
    bool json = false;
    bool trace = false;
    bool values = false;  // each cycle's lines in the journal at info
    int clock_step = 0;
    std::chrono::milliseconds counters_every{60000};
    std::string config_file;  // where the configuration is read from
};

// The store of record, kept open across generations while its path stays.
class KeptHistory {
public:
    // The store for `path` (nothing for an empty one), opened when the path
    // is new; throws HistoryError.
    HistoryStore* open(const std::string& path);
    // The store stays open, never destroyed, and the next open() opens the
    // file anew: a history left behind still writes through it.
    void leave_behind();

private:
    std::string path_;
    std::unique_ptr<HistoryStore> store_;
};

// How a generation's outputs ended.
struct GenerationEnd {
    std::string failure;            // the first output's failure, or empty
    std::vector<std::string> left;  // outputs left behind, still running
};

class RunGeneration {
public:
    // Builds everything and reloads each meter's newest stored record;
    // throws as a run's start does (ConfigError, PluginError, HistoryError,
    // an output that cannot start).
    RunGeneration(const UsableConfig& usable, const RunSettings& settings, KeptHistory& kept);
    ~RunGeneration();
    RunGeneration(const RunGeneration&) = delete;
    RunGeneration& operator=(const RunGeneration&) = delete;

    // poll_meters(), with the counters every `counters_every`.
    bool poll(uint64_t cycles, const std::atomic<bool>& stop, const Wakeup& leave);
    // The last counters once every output has taken the last cycle, then
    // the outputs finish: the history commits, the uplink sends what is in
    // flight, all within one grace. An output still busy after it is left
    // behind with the bus (never destroyed), and the rest of the
    // generation can go.
    GenerationEnd finish();
    // An error event of the runner's (device 0).
    void error(const std::string& message);
    const UsableConfig& usable() const { return usable_; }

private:
    HistoryStore* add_history(const GwConfig& config);
    void add_event_lines(const GwConfig& config);
    GenerationEnd end_outputs(std::chrono::milliseconds grace);
    void leave_behind();

    const UsableConfig usable_;
    const RunSettings settings_;
    KeptHistory& kept_;
    Gateway gw_;
    std::shared_ptr<WriteReach> reach_;
    // Made after the gateway and gone before it.
    std::unique_ptr<ControlServer> control_;
    std::unique_ptr<Output> stored_;
    std::unique_ptr<HttpOutput> http_;
    std::unique_ptr<EventLines> lines_;    // --json: the events on standard output
    std::unique_ptr<RunJournal> journal_;  // else: the journal on standard error
    std::vector<std::unique_ptr<MqttOutput>> uplinks_;
    bool finished_ = false;
};

}  // namespace kovrin::gw
