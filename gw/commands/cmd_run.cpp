#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "framework/endpoint.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/commands/run_generation.h"
#include "gw/commands/usable_config.h"
#include "gw/core/config/config_change.h"
#include "gw/core/line/wakeup.h"
#include "gw/core/plugin/plugin_chatter.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/process/journal.h"
#include "gw/core/process/service_notify.h"
#include "gw/core/process/startup_pages.h"
#include "gw/core/process/stop_signal.h"

namespace kovrin::gw {

namespace {
const char kUsage[] =
    "usage: kovrin-gw run --config FILE [--cycles N] [--json] [--values] [--trace]\n"
    "\n"
    "Polls every meter of the configuration until stopped (SIGINT, SIGTERM)\n"
    "or until each meter has completed N cycles. Writes its journal on standard\n"
    "error at the configuration's \"log_level\" (error, warning, info, debug;\n"
    "info: starts, stops, reloads, meters going stale or fresh, alarms, errors,\n"
    "writes, the uplink going and coming back), each line with its priority\n"
    "under systemd; a line repeated within a minute is written once, then with\n"
    "its count. Each cycle's lines (records, values, counters) only at debug or\n"
    "with --values. SIGHUP reads the configuration\n"
    "again: one that passes every check replaces the running one, one that\n"
    "does not is refused with its faults and polling goes on as it was.\n"
    "Exit status 1 when an output failed (standard output, the history).\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  -n, --cycles N     stop with status 0 once every meter has completed N\n"
    "                     cycles (counted again from a reload)\n"
    "  --json             every event as one JSON object per line on standard\n"
    "                     output (the journal then holds the runner's own lines)\n"
    "  --values           each cycle's lines in the journal at info\n"
    "  --trace            every frame sent and received, in hex with its time, on\n"
    "                     standard error (a \"trace\" event with --json), and what\n"
    "                     the plug-in prints, as -v does\n";

// Every check of a start, the plug-in's load included; throws with the
// faults.
UsableConfig checked_config(const std::string& path) {
    UsableConfig usable = usable_config(path);
    const Plugin plugin(usable.config.plugin.empty() ? default_plugin_path()
                                                     : usable.config.plugin);
    return usable;
}

// A fault on one line: the parser's own line breaks become spaces.
std::string one_line(const std::string& fault) {
    std::string out;
    bool space = false;
    for (char c : fault) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The faults of `e`, kept beyond its handler.
ConfigError as_faults(const std::exception& e) {
    const auto* config = dynamic_cast<const ConfigError*>(&e);
    return config ? *config : ConfigError(std::string(e.what()));
}

// One line per fault in the journal, and one error event when there is a
// generation to carry it (which, without --json, is what the journal says).
void refuse(const ConfigError& faults, RunGeneration* gen, bool json) {
    for (const std::string& fault : faults.faults()) {
        const std::string line = "configuration not reloaded: " + one_line(fault);
        if (!gen || json) run_journal().log(LogPriority::Error, "kovrin-gw: " + line);
        if (gen) gen->error(line);
    }
}

// A generation has started by then: its outputs are connected, its lines
// through their first rounds.
constexpr std::chrono::seconds kStartedAfter(30);

// Polls one generation on a thread of its own while this one waits for a
// stop, the cycle target or a SIGHUP. A new configuration that passes every
// check is returned (the rounds left); one that does not is refused and the
// polling goes on.
std::optional<UsableConfig> poll_until_reload(RunGeneration& gen, const std::string& path,
                                              uint64_t cycles, const std::atomic<bool>& stop,
                                              bool json, bool& reached) {
    Wakeup leave, ended;
    std::exception_ptr failure;
    std::thread polling([&] {
        try {
            reached = gen.poll(cycles, stop, leave);
        } catch (...) {
            failure = std::current_exception();
        }
        ended.set();
    });
    std::optional<UsableConfig> next;
    const auto started = std::chrono::steady_clock::now();
    bool released = false;
    while (!ended.is_set()) {
        if (!released && std::chrono::steady_clock::now() - started > kStartedAfter) {
            released = true;
            release_startup_pages();
        }
        // Once stopping, only the end is waited for: the stop pipe stays
        // readable.
        pollfd fds[3] = {{ended.fd(), POLLIN, 0},
                         {leave.is_set() || stop ? -1 : reload_fd(), POLLIN, 0},
                         {stop ? -1 : stop_fd(), POLLIN, 0}};
        // A poll that cannot wait at all leaves the run without reloads.
        if (::poll(fds, 3, 1000) < 0 && errno != EINTR) break;
        if (stop || leave.is_set() || !take_reload()) continue;
        notify_reloading();
        try {
            next = checked_config(path);
            leave.set();
        } catch (const std::exception& e) {
            refuse(as_faults(e), &gen, json);
            notify_ready();
        }
    }
    polling.join();
    if (failure) std::rethrow_exception(failure);
    if (stop) return std::nullopt;
    return next;
}

// The new generation; when it cannot be built after all (a port, the
// history, an output that does not start), the one before is built again.
std::unique_ptr<RunGeneration> next_generation(const UsableConfig& next, const UsableConfig& old,
                                               const RunSettings& settings, KeptHistory& kept) {
    try {
        auto gen = std::make_unique<RunGeneration>(next, settings, kept);
        print_warnings(next.warnings);
        run_journal().log(LogPriority::Info,
                          "kovrin-gw: configuration reloaded: " +
                              changes_text(meter_changes(old.config, next.config)));
        return gen;
    } catch (const std::exception& e) {
        const ConfigError why = as_faults(e);
        auto gen = std::make_unique<RunGeneration>(old, settings, kept);
        refuse(why, gen.get(), settings.json);
        return gen;
    }
}

// "5 meters on 2 lines, history /var/lib/kovrin/history.db".
std::string started_text(const GwConfig& c) {
    std::set<std::string> lines;
    for (const MeterConfig& m : c.meters) lines.insert(framework::line_name(m.port));
    auto counted = [](size_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    return counted(c.meters.size(), "meter") + " on " + counted(lines.size(), "line") +
           (c.history.empty() ? ", no history" : ", history " + c.history);
}

// The run's exit status, said on standard error when it is not 0.
int run_status(const std::string& failed, bool short_of_cycles, long long cycles) {
    if (!failed.empty()) {
        run_journal().log(LogPriority::Error, "kovrin-gw: " + failed);
        return int(kExitFailed);
    }
    if (short_of_cycles) {
        run_journal().log(LogPriority::Warning, "kovrin-gw: stopped before " +
                                                    std::to_string(cycles) + " cycles per meter");
        return int(kExitFailed);
    }
    run_journal().log(LogPriority::Info, "kovrin-gw: stopped");
    return int(kExitOk);
}

// Outputs a generation left behind, each named once, counted over the run.
class LeftBehind {
public:
    void say(const std::vector<std::string>& left, const char* when) {
        for (const std::string& name : left)
            run_journal().log(LogPriority::Warning, "kovrin-gw: " + name + " still busy " + when +
                                                        ", left behind (" +
                                                        std::to_string(++count_) + " so far)");
    }
    // Whether one may still run: the process must not end through exit(),
    // whose flush of standard output would wait for it.
    bool any() const { return count_ > 0; }

private:
    uint64_t count_ = 0;
};
}  // namespace

int run_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "cycles", "test-clock-step", "test-counters-ms"},
                          {"json", "values", "trace"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        if (opt.has("trace")) route_plugin_chatter().set_shown(true);
        const long long cycles = opt.number("cycles", 0, 0, LLONG_MAX);
        RunSettings settings;
        settings.clock_step = static_cast<int>(opt.number("test-clock-step", 0, 0, 86400));
        settings.counters_every =
            std::chrono::milliseconds(opt.number("test-counters-ms", 60000, 1, INT_MAX));
        settings.json = opt.has("json");
        settings.values = opt.has("values");
        settings.trace = opt.has("trace");

        // Checked before anything starts, as `check` checks it.
        const std::string path = opt.get("config");
        settings.config_file = path;
        UsableConfig usable = usable_config(path);
        print_warnings(usable.warnings);
        settings.data = take_data_stream();
        const auto& stop = install_stop_signals(true);
        KeptHistory kept;
        auto gen = std::make_unique<RunGeneration>(usable, settings, kept);
        run_journal().log(LogPriority::Info, "kovrin-gw: started: " + started_text(usable.config));
        notify_ready();
        bool reached = false;
        std::string failed;  // the first output that failed, in any generation
        LeftBehind left;
        for (;;) {
            std::optional<UsableConfig> next = poll_until_reload(
                *gen, path, static_cast<uint64_t>(cycles), stop, settings.json, reached);
            if (!next) break;
            // The old generation lets go of its ports and commits its
            // records before the new one opens them; an output that does
            // not finish in time stays behind and polling goes on.
            const GenerationEnd end = gen->finish();
            if (failed.empty()) failed = end.failure;
            left.say(end.left, "at the reload");
            const UsableConfig old = gen->usable();
            gen.reset();
            gen = next_generation(*next, old, settings, kept);
            for (const std::string& name : end.left)
                gen->error(name + " was still busy at the reload and was left behind");
            notify_ready();
        }
        const GenerationEnd end = gen->finish();
        if (failed.empty()) failed = end.failure;
        left.say(end.left, "at the end");
        gen.reset();
        kept.open({});             // the history's journal folded back
        run_journal().tick(true);  // the counts of lines repeated in the last minute
        const int status = run_status(failed, cycles > 0 && !reached, cycles);
        if (!left.any()) return status;
        std::fflush(stderr);
        _exit(status);
    });
}

}  // namespace kovrin::gw
