#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/core/gateway.h"
#include "gw/core/poll_loop.h"
#include "gw/core/stop_signal.h"
#include "gw/core/ticker.h"
#include "gw/outputs/console_view.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw watch --config FILE [--cycles N]\n"
    "\n"
    "Polls every meter of the configuration and shows, for each, its state,\n"
    "counters, active alarms and the full table of its last value report,\n"
    "redrawn as they change. When standard output is not a terminal (or TERM\n"
    "is dumb) it prints readable lines instead. The history is neither read\n"
    "nor written.\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  -n, --cycles N     stop once every meter has completed N cycles\n";
}  // namespace

int watch_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "cycles"}, {});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        const long long cycles = opt.number("cycles", 0, 0, LLONG_MAX);
        GwConfig config = load_config(opt.get("config"));
        print_warnings(config_warnings(config));
        // A terminal that takes cursor controls; a dumb one gets the lines.
        const char* term = std::getenv("TERM");
        const bool terminal =
            isatty(STDOUT_FILENO) == 1 && term && *term && std::string(term) != "dumb";
        FILE* out = take_data_stream(terminal);
        const auto& stop = install_stop_signals();
        Gateway gw(config);
        std::vector<ConsoleView::MeterLine> meters;
        for (const auto& m : config.meters) meters.push_back({m.device_id, m.port});
        ConsoleView view(out, terminal, meters);
        gw.bus().add(view);
        const FinishOnExit finish_outputs(gw.bus());
        bool reached;
        {
            // The counters with every round of polls.
            const Ticker counters(std::chrono::milliseconds(std::max(config.interval_ms, 100)),
                                  [&gw] {
                                      for (auto& m : gw.meters()) m->publish_counters();
                                  });
            reached = poll_meters(gw, static_cast<uint64_t>(cycles), stop);
        }
        for (auto& m : gw.meters()) m->publish_counters();
        gw.bus().finish();
        if (const std::string why = gw.bus().failure(); !why.empty()) {
            std::fprintf(stderr, "kovrin-gw: %s\n", why.c_str());
            return int(kExitFailed);
        }
        if (cycles > 0 && !reached) return int(kExitFailed);
        return int(kExitOk);
    });
}
