#include "gw/commands/run_generation.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "framework/adu.h"
#include "framework/trace.h"
#include "gw/commands/mqtt_uplink.h"
#include "gw/commands/standard_streams.h"
#include "gw/core/line/poll_loop.h"
#include "gw/core/line/ticker.h"
#include "gw/core/plugin/record_scaler.h"
#include "gw/core/process/stop_signal.h"

namespace kovrin::gw {

using namespace framework;

namespace {
// Frames as lines on standard error, or as events on the bus.
void start_trace(EventBus& bus, bool json) {
    const auto start = std::chrono::steady_clock::now();
    set_frame_trace([&bus, json, start](const TracedFrame& f) {
        const double ms = std::chrono::duration<double, std::milli>(f.at - start).count();
        if (!json) {
            std::fprintf(stderr, "trace %s %+.3f ms %s %s\n", f.endpoint.c_str(), ms,
                         f.sent ? "sent" : "received",
                         framework::adu::hex(f.bytes, f.size).c_str());
            return;
        }
        bus.publish(Event(-1, TraceBody{f.endpoint, f.sent, ms, Bytes(f.bytes, f.bytes + f.size)}));
    });
}

// What each tier keeps, as configured.
HistoryKeep keep_of(const GwConfig& config) {
    const auto& t = config.history_tiers;
    return {std::chrono::seconds(t.raw_keep_s), std::chrono::seconds(t.minute_keep_s),
            std::chrono::seconds(t.quarter_keep_s)};
}

// A stored record's values as the plug-in reports them.
RecordValues record_values(const Plugin& plugin) {
    return [&plugin](const std::vector<unsigned char>& record) {
        ReportNumbers n;
        if (!RecordScaler(plugin).scale(record, n)) return std::vector<double>{};
        return n.numbers;
    };
}
}  // namespace

HistoryStore* KeptHistory::open(const std::string& path) {
    if (path != path_ || !store_) {
        store_.reset();
        path_.clear();
        if (!path.empty()) store_ = std::make_unique<HistoryStore>(path);
        path_ = path;
    }
    return store_.get();
}

void KeptHistory::leave_behind() {
    static auto* left = new std::vector<std::unique_ptr<HistoryStore>>;
    left->push_back(std::move(store_));
    path_.clear();
}

// The history's output on the bus: the store, or one that says why there is
// none (a corrupt file) or waits for room (a full disk). Returns the store
// when it could be opened.
HistoryStore* RunGeneration::add_history(const GwConfig& config) {
    HistoryStore* history = nullptr;
    if (!config.history.empty()) {
        OutputOptions stored_options = HistoryUnusable::options();
        try {
            history = kept_.open(config.history);
            history->keep_values_sparsely(config.history_values_sparse);
            history->set_max_bytes(history_max_bytes(config.history, config.history_max_mb));
            history->set_record_values(record_values(gw_.plugin()));
            auto out = std::make_unique<HistoryOutput>(
                *history, gw_.bus(), keep_of(config),
                std::chrono::milliseconds(config.history_commit_ms));
            stored_options = out->options();
            stored_ = std::move(out);
        } catch (const HistoryError& e) {
            if (e.kind() != HistoryError::Corrupt && e.kind() != HistoryError::Full) throw;
            kept_.open({});
            history = nullptr;
            if (e.kind() == HistoryError::Corrupt) {
                stored_ = std::make_unique<HistoryUnusable>(e.what(), gw_.bus());
            } else {
                // A full disk: polling goes on, the history opens once there is room.
                auto out = std::make_unique<HistoryWaiting>(
                    HistoryWaiting::Settings{
                        config.history, keep_of(config),
                        std::chrono::milliseconds(config.history_commit_ms),
                        config.history_values_sparse, std::chrono::seconds(5),
                        history_max_bytes(config.history, config.history_max_mb),
                        record_values(gw_.plugin())},
                    e.what(), gw_.bus());
                stored_options = out->options();
                stored_ = std::move(out);
            }
        }
        gw_.bus().add(*stored_, stored_options);
    } else {
        kept_.open({});
    }
    return history;
}

// With --json the events on standard output; else the journal on standard
// error, at the configuration's level, the writes said there too.
void RunGeneration::add_event_lines(const GwConfig& config) {
    run_journal().set_level(log_level_named(config.log_level).value_or(LogPriority::Info));
    gw_.log_writes([](const std::string& line) { run_journal().log(LogPriority::Info, line); });
    if (!settings_.json) {
        journal_ = std::make_unique<RunJournal>(run_journal(), meter_names(config.meters),
                                                settings_.values);
        gw_.bus().add(*journal_, journal_->options());
        return;
    }
    lines_ = std::make_unique<EventLines>(settings_.data, EventLines::Json);
    if (standard_output_was_closed()) lines_->set_failure("standard output is closed");
    // Nobody reads any more: stop now rather than poll for no one.
    lines_->on_failure([](int err) {
        if (err == EPIPE) stop_run();
    });
    gw_.bus().add(*lines_, lines_->options());
}

RunGeneration::RunGeneration(const UsableConfig& usable, const RunSettings& settings,
                             KeptHistory& kept)
    : usable_(usable),
      settings_(settings),
      kept_(kept),
      gw_(usable_.config),
      reach_(std::make_shared<WriteReach>(gw_)),
      control_(start_control_server(gw_, settings_.config_file)) {
    const GwConfig& config = usable_.config;
    try {
        // The store of record first: a record is kept before anything shows
        // it. A corrupt history is left as it is, and polling goes on
        // without it.
        HistoryStore* const history = add_history(config);
        // The page, the API and the metrics, when configured; plots only
        // from a history that could be opened.
        if (!config.http.isNull()) {
            http_ = std::make_unique<HttpOutput>(
                usable_.http.value_or(HttpSettings{}), config.meters,
                history ? config.history : std::string(), gw_.plugin());
            http_->start();
            run_journal().log(LogPriority::Info, "kovrin-gw: serving " + http_->url());
            gw_.bus().add(*http_, http_->options());
        }
        add_event_lines(config);
        // Stored records are sent once the history says they are committed.
        // The page's address as others reach it, when the configuration says it.
        uplinks_ = make_mqtt_uplinks(
            gw_, reach_, http_ && usable_.http ? usable_.http->public_url : std::string());
        for (auto& uplink : uplinks_) gw_.bus().add(*uplink, uplink->options());
        for (auto& m : gw_.meters()) m->set_clock_step(settings_.clock_step);
        if (history) {
            try {
                gw_.reload_history(*history);
            } catch (const HistoryError& e) {
                error(std::string(e.what()) + ": nothing reloaded");
            }
        }
        if (settings_.trace) start_trace(gw_.bus(), settings_.json);
    } catch (...) {
        // The outputs go only once their threads have ended.
        end_outputs(EventBus::kGrace);
        reach_->cut();
        throw;
    }
}

RunGeneration::~RunGeneration() {
    if (!finished_) end_outputs(EventBus::kGrace);
    reach_->cut();
}

bool RunGeneration::poll(uint64_t cycles, const std::atomic<bool>& stop, const Wakeup& leave) {
    const Ticker counters(settings_.counters_every, [this] {
        for (auto& m : gw_.meters()) m->publish_counters();
    });
    return poll_meters(gw_, cycles, stop, &leave);
}

GenerationEnd RunGeneration::finish() {
    // The last counters once every output has taken the last cycle; one
    // that has not within a quarter of the grace is not waited for twice.
    const auto grace = EventBus::kGrace;
    const auto until = std::chrono::steady_clock::now() + grace;
    gw_.bus().flush(grace / 4);
    for (auto& m : gw_.meters()) m->publish_counters();
    return end_outputs(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
}

GenerationEnd RunGeneration::end_outputs(std::chrono::milliseconds grace) {
    set_frame_trace(nullptr);
    finished_ = true;
    gw_.bus().finish(grace);
    GenerationEnd end{gw_.bus().failure(), gw_.bus().left_behind()};
    if (!end.left.empty()) leave_behind();
    return end;
}

// The outputs left behind, the bus they run on and the store a history
// writes through are never destroyed; nothing else of the generation is
// theirs (the uplink's writes are cut from the gateway).
void RunGeneration::leave_behind() {
    EventBus& bus = gw_.bus();
    if (stored_ && bus.left_behind(*stored_)) {
        static_cast<void>(stored_.release());
        kept_.leave_behind();
    }
    if (http_ && bus.left_behind(*http_)) static_cast<void>(http_.release());
    if (lines_ && bus.left_behind(*lines_)) static_cast<void>(lines_.release());
    if (journal_ && bus.left_behind(*journal_)) static_cast<void>(journal_.release());
    for (auto& uplink : uplinks_)
        if (bus.left_behind(*uplink)) static_cast<void>(uplink.release());
    gw_.leave_bus_behind();
}

void RunGeneration::error(const std::string& message) {
    gw_.bus().publish(Event(0, ErrorBody{message}));
}

}  // namespace kovrin::gw
