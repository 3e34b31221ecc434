#include <cstdio>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/core/gateway.h"
#include "gw/core/poll_loop.h"
#include "gw/core/stop_signal.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_store.h"
#include "gw/outputs/http/http_output.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw run --config FILE [--cycles N] [--json]\n"
    "\n"
    "Polls every meter of the configuration until stopped (SIGINT, SIGTERM)\n"
    "or until each meter has completed N cycles.\n"
    "\n"
    "  --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  --cycles N     stop with status 0 once every meter has completed N cycles\n"
    "  --json         every event as one JSON object per line\n";
}  // namespace

int run_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "cycles", "test-clock-step"}, {"json"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        const long long cycles = opt.number("cycles", 0);
        if (cycles < 0) throw UsageError("--cycles must not be negative");
        const long long clock_step = opt.number("test-clock-step", 0);

        const GwConfig config = load_config(opt.get("config"));
        const auto& stop = install_stop_signals();
        Gateway gw(config);
        // The store of record first: a record is kept before anything shows it.
        std::unique_ptr<HistoryStore> history;
        std::unique_ptr<HistoryOutput> stored;
        if (!config.history.empty()) {
            history = std::make_unique<HistoryStore>(config.history);
            stored = std::make_unique<HistoryOutput>(*history, gw.bus());
            gw.bus().add(*stored);
        }
        // The page, the API and the metrics, when configured.
        std::unique_ptr<HttpOutput> http;
        if (!config.http.isNull()) {
            http = std::make_unique<HttpOutput>(parse_http_settings(config.http), config.meters,
                                                config.history, gw.plugin());
            http->start();
            std::fprintf(stderr, "kovrin-gw: serving %s\n", http->url().c_str());
            gw.bus().add(*http);
        }
        EventLines lines(stdout, opt.has("json") ? EventLines::Json : EventLines::Readable);
        gw.bus().add(lines);
        for (auto& m : gw.meters()) m->set_clock_step(static_cast<int>(clock_step));
        if (history) gw.reload_history(*history);
        const bool reached = poll_meters(gw, static_cast<uint64_t>(cycles), stop);
        for (auto& m : gw.meters()) m->publish_counters();
        gw.bus().finish();
        if (const std::string why = gw.bus().failure(); !why.empty()) {
            std::fprintf(stderr, "kovrin-gw: %s\n", why.c_str());
            return int(kExitFailed);
        }
        if (cycles > 0 && !reached) {
            std::fprintf(stderr, "kovrin-gw: stopped before %lld cycles per meter\n", cycles);
            return int(kExitFailed);
        }
        return int(kExitOk);
    });
}
