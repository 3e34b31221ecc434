#include <cstdio>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/core/gateway.h"
#include "gw/core/poll_loop.h"
#include "gw/core/service_notify.h"
#include "gw/core/stop_signal.h"
#include "gw/core/ticker.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_store.h"
#include "gw/outputs/http/http_output.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw run --config FILE [--cycles N] [--json]\n"
    "\n"
    "Polls every meter of the configuration until stopped (SIGINT, SIGTERM)\n"
    "or until each meter has completed N cycles. Prints a line of values per\n"
    "meter whenever its report changes (at most once a second) and the\n"
    "counters every minute and at the end.\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  -n, --cycles N     stop with status 0 once every meter has completed N cycles\n"
    "  --json             every event as one JSON object per line\n";
}  // namespace

int run_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "cycles", "test-clock-step", "test-counters-ms"},
                          {"json"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        const long long cycles = opt.number("cycles", 0);
        if (cycles < 0) throw UsageError("--cycles must not be negative");
        const long long clock_step = opt.number("test-clock-step", 0);
        const long long counters_ms = opt.number("test-counters-ms", 60000);
        if (counters_ms <= 0) throw UsageError("--test-counters-ms must be positive");

        const GwConfig config = load_config(opt.get("config"));
        for (const auto& w : config_warnings(config))
            std::fprintf(stderr, "kovrin-gw: warning: %s\n", w.c_str());
        // Checked before anything starts: a bad listen address or token stops here.
        const HttpSettings http_settings =
            config.http.isNull() ? HttpSettings{} : parse_http_settings(config.http);
        FILE* data = take_data_stream();
        const auto& stop = install_stop_signals();
        Gateway gw(config);
        // The store of record first: a record is kept before anything shows it.
        std::unique_ptr<HistoryStore> history;
        std::unique_ptr<HistoryOutput> stored;
        if (!config.history.empty()) {
            history = std::make_unique<HistoryStore>(config.history);
            stored = std::make_unique<HistoryOutput>(*history, gw.bus(), config.history_keep_days);
            gw.bus().add(*stored);
        }
        // The page, the API and the metrics, when configured.
        std::unique_ptr<HttpOutput> http;
        if (!config.http.isNull()) {
            http = std::make_unique<HttpOutput>(http_settings, config.meters, config.history,
                                                gw.plugin());
            http->start();
            std::fprintf(stderr, "kovrin-gw: serving %s\n", http->url().c_str());
            gw.bus().add(*http);
        }
        EventLines lines(data, opt.has("json") ? EventLines::Json : EventLines::Readable);
        gw.bus().add(lines);
        for (auto& m : gw.meters()) m->set_clock_step(static_cast<int>(clock_step));
        if (history) gw.reload_history(*history);
        notify_ready();
        bool reached;
        {
            const Ticker counters(std::chrono::milliseconds(counters_ms), [&gw] {
                for (auto& m : gw.meters()) m->publish_counters();
            });
            reached = poll_meters(gw, static_cast<uint64_t>(cycles), stop);
        }
        for (auto& m : gw.meters()) m->publish_counters();
        gw.bus().finish();
        if (const std::string why = gw.bus().failure(); !why.empty()) {
            log_line(stderr, LogPriority::Error, "kovrin-gw: " + why);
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
