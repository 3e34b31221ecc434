#include <chrono>
#include <cstdio>

#include "framework/adu.h"
#include "framework/trace.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/core/gateway.h"
#include "gw/core/poll_loop.h"
#include "gw/core/stop_signal.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_store.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw run --config FILE [--cycles N] [--json] [--trace]\n"
    "\n"
    "Polls every meter of the configuration until stopped (SIGINT, SIGTERM)\n"
    "or until each meter has completed N cycles.\n"
    "\n"
    "  --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  --cycles N     stop with status 0 once every meter has completed N cycles\n"
    "  --json         every event as one JSON object per line\n"
    "  --trace        every frame sent and received, in hex with its time, on\n"
    "                 standard error (a \"trace\" event with --json)\n";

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
        Event e;
        e.kind = EventKind::Trace;
        e.device_id = -1;
        e.text = f.endpoint;
        e.value = f.sent ? "sent" : "received";
        e.bytes.assign(f.bytes, f.bytes + f.size);
        e.elapsed_ms = ms;
        bus.publish(e);
    });
}
}  // namespace

int run_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "cycles", "test-clock-step"}, {"json", "trace"});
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
        EventLines lines(stdout, opt.has("json") ? EventLines::Json : EventLines::Readable);
        gw.bus().add(lines);
        for (auto& m : gw.meters()) m->set_clock_step(static_cast<int>(clock_step));
        if (history) gw.reload_history(*history);
        if (opt.has("trace")) start_trace(gw.bus(), opt.has("json"));
        const bool reached = poll_meters(gw, static_cast<uint64_t>(cycles), stop);
        set_frame_trace(nullptr);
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
