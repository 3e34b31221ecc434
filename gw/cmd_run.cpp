/*
 * Runs the gateway from the command line: it checks the options, loads the configuration, installs
 * the stop signals, builds the gateway and reloads history before polling starts. Polling ends on
 * a stop or once the cycle goal is met, after which the counters of each meter are logged and the
 * exit status is chosen.
 */
#include <cstdio>

#include "gw/command_guard.h"
#include "gw/commands.h"
#include "gw/events.h"
#include "gw/gateway.h"
#include "gw/poll_loop.h"
#include "gw/stop_signal.h"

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
        // 0, the default, means no goal: polling goes on until stopped.
        const long long cycles = opt.number("cycles", 0);
        if (cycles < 0) throw UsageError("--cycles must not be negative");
        const long long clock_step = opt.number("test-clock-step", 0);

        const GwConfig config = load_config(opt.get("config"));
        EventLog log(stdout, opt.has("json"));
        const auto& stop = install_stop_signals();
        Gateway gw(config, log);
        for (auto& m : gw.meters()) m->set_clock_step(static_cast<int>(clock_step));
        gw.reload_history();
        const bool reached = poll_meters(gw, static_cast<uint64_t>(cycles), stop);
        for (auto& m : gw.meters()) log.counters(m->id(), m->cycles(), m->counters());
        // A stop counts as failure only if a goal was set and missed; stopping an unlimited run
        // returns kExitOk.
        if (cycles > 0 && !reached) {
            std::fprintf(stderr, "kovrin-gw: stopped before %lld cycles per meter\n", cycles);
            return int(kExitFailed);
        }
        return int(kExitOk);
    });
}
