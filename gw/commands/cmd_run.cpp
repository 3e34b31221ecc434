#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "framework/adu.h"
#include "framework/trace.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/commands/mqtt_uplink.h"
#include "gw/commands/standard_streams.h"
#include "gw/commands/usable_config.h"
#include "gw/core/gateway.h"
#include "gw/core/plugin_chatter.h"
#include "gw/core/poll_loop.h"
#include "gw/core/service_notify.h"
#include "gw/core/stop_signal.h"
#include "gw/core/ticker.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_store.h"
#include "gw/outputs/http/http_output.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw run --config FILE [--cycles N] [--json] [--trace]\n"
    "\n"
    "Polls every meter of the configuration until stopped (SIGINT, SIGTERM,\n"
    "SIGHUP) or until each meter has completed N cycles. Prints a line of\n"
    "values per meter whenever its report changes (at most once a second) and\n"
    "the counters every minute and at the end. Exit status 1 when an output\n"
    "failed (standard output, the history).\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  -n, --cycles N     stop with status 0 once every meter has completed N cycles\n"
    "  --json             every event as one JSON object per line\n"
    "  --trace            every frame sent and received, in hex with its time, on\n"
    "                     standard error (a \"trace\" event with --json), and what\n"
    "                     the plug-in prints, as -v does\n";

// The page's address as others reach it: a wildcard listen address is
// named by the host's name.
std::string page_url(const HttpOutput& http) {
    std::string url = http.url();
    for (const std::string any : {"http://0.0.0.0:", "http://[::]:"}) {
        char host[256] = {};
        if (url.rfind(any, 0) == 0 && gethostname(host, sizeof host - 1) == 0 && host[0])
            url = "http://" + std::string(host) + url.substr(any.size() - 1);
    }
    return url;
}

// Frames as lines on standard error, or as events on the bus.
void start_trace(EventBus& bus, bool json) {
    const auto start = std::chrono::steady_clock::now();
    set_frame_trace([&bus, json, start](const TracedFrame& f) {
        const double ms = std::chrono::duration<double, std::milli>(f.at - start).count();
        if (!json) {
            std::fprintf(stderr, "trace %s %+.3f ms %s %s\n", f.endpoint.c_str(), ms,
                         f.sent ? "sent" : "received", adu::hex(f.bytes, f.size).c_str());
            return;
        }
        bus.publish(Event(-1, TraceBody{f.endpoint, f.sent, ms, Bytes(f.bytes, f.bytes + f.size)}));
    });
}
}  // namespace

int run_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "cycles", "test-clock-step", "test-counters-ms"},
                          {"json", "trace"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        if (opt.has("trace")) route_plugin_chatter().set_shown(true);
        const long long cycles = opt.number("cycles", 0, 0, LLONG_MAX);
        const long long clock_step = opt.number("test-clock-step", 0, 0, 86400);
        const long long counters_ms = opt.number("test-counters-ms", 60000, 1, INT_MAX);

        // Checked before anything starts, as `check` checks it.
        const UsableConfig usable = usable_config(opt.get("config"));
        const GwConfig& config = usable.config;
        print_warnings(usable.warnings);
        const HttpSettings http_settings = usable.http.value_or(HttpSettings{});
        FILE* data = take_data_stream();
        const auto& stop = install_stop_signals();
        Gateway gw(config);
        // The store of record first: a record is kept before anything shows it.
        // A corrupt history is left as it is, and polling goes on without it.
        std::unique_ptr<HistoryStore> history;
        std::unique_ptr<Output> stored;
        if (!config.history.empty()) {
            try {
                history = std::make_unique<HistoryStore>(config.history);
                stored = std::make_unique<HistoryOutput>(
                    *history, gw.bus(), config.history_keep_days,
                    std::chrono::milliseconds(config.history_commit_ms));
            } catch (const HistoryError& e) {
                if (e.kind() != HistoryError::Corrupt) throw;
                stored = std::make_unique<HistoryUnusable>(e.what(), gw.bus());
            }
            gw.bus().add(*stored);
        }
        // The page, the API and the metrics, when configured.
        std::unique_ptr<HttpOutput> http;
        if (!config.http.isNull()) {
            // Plots only from a history that could be opened.
            http =
                std::make_unique<HttpOutput>(http_settings, config.meters,
                                             history ? config.history : std::string(), gw.plugin());
            http->start();
            std::fprintf(stderr, "kovrin-gw: serving %s\n", http->url().c_str());
            gw.bus().add(*http);
        }
        EventLines lines(data, opt.has("json") ? EventLines::Json : EventLines::Readable);
        if (standard_output_was_closed()) lines.set_failure("standard output is closed");
        // Nobody reads any more: stop now rather than poll for no one.
        lines.on_failure([](int err) {
            if (err == EPIPE) stop_run();
        });
        gw.bus().add(lines);
        // After the history: a record is stored before it is sent.
        const std::unique_ptr<MqttOutput> uplink =
            make_mqtt_uplink(gw, http ? page_url(*http) : std::string());
        if (uplink) gw.bus().add(*uplink, stored.get());
        const FinishOnExit finish_outputs(gw.bus());
        for (auto& m : gw.meters()) m->set_clock_step(static_cast<int>(clock_step));
        if (history) {
            try {
                gw.reload_history(*history);
            } catch (const HistoryError& e) {
                gw.bus().publish(Event(0, ErrorBody{std::string(e.what()) + ": nothing reloaded"}));
            }
        }
        notify_ready();
        if (opt.has("trace")) start_trace(gw.bus(), opt.has("json"));
        bool reached;
        {
            const Ticker counters(std::chrono::milliseconds(counters_ms), [&gw] {
                for (auto& m : gw.meters()) m->publish_counters();
            });
            reached = poll_meters(gw, static_cast<uint64_t>(cycles), stop);
        }
        set_frame_trace(nullptr);
        // The last counters once every output has taken the last cycle.
        gw.bus().flush(std::chrono::seconds(2));
        for (auto& m : gw.meters()) m->publish_counters();
        gw.bus().finish();
        if (const std::string why = gw.bus().failure(); !why.empty()) {
            log_line(stderr, LogPriority::Error, "kovrin-gw: " + why);
            // An output still blocked (a reader that stopped reading) must
            // not be destroyed under its thread: the process ends here.
            if (gw.bus().abandoned()) {
                std::fflush(stderr);
                _exit(int(kExitFailed));
            }
            return int(kExitFailed);
        }
        if (cycles > 0 && !reached) {
            log_line(stderr, LogPriority::Warning,
                     "kovrin-gw: stopped before " + std::to_string(cycles) + " cycles per meter");
            return int(kExitFailed);
        }
        return int(kExitOk);
    });
}
