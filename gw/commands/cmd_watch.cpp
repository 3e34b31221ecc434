/*
 * Shows live meter values on the console from one of two sources. If a runner answers at the
 * control socket, follow_runner reads its events through a Subscription and republishes them on a
 * local bus; otherwise a Gateway polls the ports in this process. Both paths feed the same
 * ConsoleView, end on the shared stop flag or the requested cycles, and finish their bus before
 * the exit status is worked out. On a terminal, a separate thread tells the view about size
 * changes.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/control_client.h"
#include "gw/commands/data_stream.h"
#include "gw/core/control/control_server.h"
#include "gw/core/events/event_parse.h"
#include "gw/core/gateway.h"
#include "gw/core/line/poll_loop.h"
#include "gw/core/line/ticker.h"
#include "gw/core/process/stop_signal.h"
#include "gw/outputs/console_view.h"

namespace kovrin::gw {

namespace {
const char kUsage[] =
    "usage: kovrin-gw watch --config FILE [--cycles N] [--detail ID]\n"
    "\n"
    "While a runner answers at the configuration's control socket (the\n"
    "service, or a run of the same file), shows that runner's events: the\n"
    "ports stay its own. Otherwise it polls every meter of the configuration\n"
    "itself. The title says which. It shows a dashboard that fits\n"
    "the terminal (redrawn as values come in and when the terminal is\n"
    "resized): one row per meter with its state, voltages, currents, power,\n"
    "power factor, frequency, energy, errors and active alarms, as many\n"
    "columns as the width takes; meters beyond the screen's rows are shown a\n"
    "page at a time. With --detail, one meter: every value by phase, its\n"
    "alarms and its counters. When standard output is not a terminal (or TERM\n"
    "is dumb) it prints readable lines instead. The history is neither read\n"
    "nor written. SIGINT, SIGTERM and SIGHUP stop it (SIGHUP does not read\n"
    "the configuration again, as it does for run).\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  -n, --cycles N     stop once every meter has completed N cycles (seen\n"
    "                     since attaching, when watching a runner)\n"
    "  -d, --detail ID    the meter with device id ID alone\n";

// The terminal's columns and rows; zero when it has none.
std::pair<int, int> terminal_size(int fd) {
    // The ioctl fails on a pipe or a file, which gives the {0, 0} case.
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {0, 0};
    return {ws.ws_col, ws.ws_row};
}

// SIGWINCH taken by a thread of its own (blocked in every other thread, so
// that no wait on the line is interrupted by a resize).
class ResizeWatch {
public:
    // sigtimedwait can collect the signal reliably only while it is blocked in every thread. The
    // mask is therefore set in the constructing thread before the new one starts, and threads
    // started later inherit it. A thread already running with SIGWINCH open could swallow the
    // signal and leave the old layout on screen. The view is held by reference and must outlive
    // this object.
    explicit ResizeWatch(ConsoleView& view) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // The set is captured by copy, since the constructor's local is gone while the thread
        // still runs.
        thread_ = std::thread([this, set, &view] {
            // The wait ends after 200 ms even without a signal, so that done_ is looked at again;
            // the destructor's join takes about that long at worst.
            const timespec wait{0, 200 * 1000 * 1000};
            while (!done_)
                if (sigtimedwait(&set, nullptr, &wait) == SIGWINCH) view.resized();
        });
    }
    ~ResizeWatch() {
        done_ = true;
        thread_.join();
    }
    ResizeWatch(const ResizeWatch&) = delete;
    ResizeWatch& operator=(const ResizeWatch&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The configuration, with the meter --detail names in it.
GwConfig watch_config(const Options& opt, int detail) {
    GwConfig config = load_config(opt.get("config"));
    // A detail of -1 means that --detail was not given. The check comes before the warnings, so an
    // unknown id ends the command with that error alone.
    if (detail >= 0 && std::none_of(config.meters.begin(), config.meters.end(),
                                    [&](const MeterConfig& m) { return m.device_id == detail; }))
        throw ConfigError("no meter " + opt.get("detail") + " in the configuration");
    print_warnings(config_warnings(config));
    return config;
}

// A terminal that takes cursor controls; a dumb one gets the lines.
bool cursor_terminal() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && term && *term && std::string(term) != "dumb";
}

// Polls until `cycles` (0: until stopped), the counters with every round of
// polls and once more at the end; true when the cycles were reached.
bool poll_with_counters(Gateway& gw, int interval_ms, long long cycles,
                        const std::atomic<bool>& stop) {
    bool reached;
    {
        // The period has a floor of 100 ms: an interval of 20 ms still publishes counters every
        // 100 ms, one of 1000 ms every 1000 ms. The inner scope destroys the ticker before the
        // last publish below, which then carries the counts as polling left them.
        const Ticker counters(std::chrono::milliseconds(std::max(interval_ms, 100)), [&gw] {
            for (auto& m : gw.meters()) m->publish_counters();
        });
        reached = poll_meters(gw, static_cast<uint64_t>(cycles), stop);
    }
    for (auto& m : gw.meters()) m->publish_counters();
    return reached;
}

// The exit status once the outputs are finished.
int watch_status(Gateway& gw, long long cycles, bool reached) {
    if (const std::string why = gw.bus().failure(); !why.empty()) {
        std::fprintf(stderr, "kovrin-gw: %s\n", why.c_str());
        return int(kExitFailed);
    }
    if (cycles > 0 && !reached) return int(kExitFailed);
    return int(kExitOk);
}

// A subscription again after the runner closed the last one (a reload
// makes its socket anew): nothing when none is taken within a few seconds.
std::unique_ptr<Subscription> subscribe_again(const std::string& config_file,
                                              const GwConfig& config,
                                              const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop && std::chrono::steady_clock::now() < until) {
        // Sleeping before each try spaces failed attempts at least 100 ms apart, so there are at
        // most about 50 in the five seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const auto socket = answering_socket(config_file, config)) try {
                // The runner can go away between the probe and this connection. The constructor
                // then throws, and the loop tries again until the deadline.
                return std::make_unique<Subscription>(*socket, config_file);
            } catch (const std::runtime_error&) {
            }
    }
    return nullptr;
}

// The runner's events through `sub` into the view until a stop, the runner
// leaving for good (status 1, said) or every meter's `cycles` since
// attaching. A record counts a cycle between the runner's counters events.
int follow_runner(std::unique_ptr<Subscription> sub, ConsoleView& view, const Options& opt,
                  const GwConfig& config, long long cycles, const std::atomic<bool>& stop) {
    EventBus bus;
    bus.add(view, view.options());
    const FinishOnExit finish_outputs(bus);
    // The last counters by device id, and the records seen by device id. Both live outside the
    // loop, so a new subscription carries on with the old counts.
    std::map<int, CountersBody> counts;
    std::map<int, uint64_t> seen;
    // The slowest configured meter decides: with --cycles 3 and counts of 5 and 2 the watch goes
    // on. A meter not heard from yet counts as 0.
    const auto reached = [&] {
        if (cycles <= 0) return false;
        for (const auto& m : config.meters)
            if (seen[m.device_id] < static_cast<uint64_t>(cycles)) return false;
        return true;
    };
    while (!stop && !reached()) {
        std::optional<std::string> line;
        try {
            // The short wait lets the loop look at the stop flag about five times a second while
            // the runner is silent.
            line = sub->next(std::chrono::milliseconds(200));
        } catch (const std::runtime_error& e) {
            sub = subscribe_again(opt.get("config"), config, stop);
            // After a stop, sub may be null here; that is harmless because the loop condition ends
            // the loop before sub is used again.
            if (sub || stop) continue;
            bus.finish();
            // Reports why the earlier subscription ended, not why the new attempts failed.
            std::fprintf(stderr, "kovrin-gw: %s\n", e.what());
            return int(kExitFailed);
        }
        const auto e = line ? event_from_json(*line) : std::nullopt;
        if (!e) continue;
        bus.publish(*e);
        if (const auto* c = e->as<CountersBody>()) counts[e->device_id] = *c;
        // A record marked reloaded is shown but not counted as a cycle.
        if (!e->is<RecordBody>() || e->reloaded) continue;
        ++seen[e->device_id];
        // Keeps the cycle count moving between the runner's own counters: after an event with 41
        // cycles the next record publishes 42, and the runner's next counters event replaces the
        // whole entry. The other counters stay as last received.
        CountersBody& c = counts[e->device_id];
        ++c.tally.cycles;
        bus.publish(Event(e->device_id, c));
    }
    bus.finish();
    // Read only after finish, so that a failure while the outputs wind up still reaches the
    // status.
    if (const std::string why = bus.failure(); !why.empty()) {
        std::fprintf(stderr, "kovrin-gw: %s\n", why.c_str());
        return int(kExitFailed);
    }
    return int(cycles > 0 && !reached() ? kExitFailed : kExitOk);
}

// A view still writing to a terminal nobody reads runs on: the process ends
// without destroying it (or flushing its stream).
void exit_if_left_behind(Gateway& gw, int status) {
    const auto left = gw.bus().left_behind();
    if (left.empty()) return;
    for (const std::string& name : left)
        std::fprintf(stderr, "kovrin-gw: %s still busy at the end, left behind\n", name.c_str());
    std::fflush(stderr);
    _exit(status);
}
}  // namespace

int watch_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "cycles", "detail"}, {});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        const long long cycles = opt.number("cycles", 0, 0, LLONG_MAX);
        // The upper bound of INT_MAX makes the cast lossless; the default of -1 lies outside the
        // accepted range and so marks a missing option.
        const int detail = static_cast<int>(opt.number("detail", -1, 0, INT_MAX));
        const GwConfig config = watch_config(opt, detail);
        const bool terminal = cursor_terminal();
        FILE* out = take_data_stream(terminal);
        const auto& stop = install_stop_signals();
        std::vector<ConsoleView::MeterLine> meters;
        for (const auto& m : config.meters)
            meters.push_back({m.device_id, m.port, m.name, m.location});
        // The size is asked of the stream the view writes to, whichever descriptor
        // take_data_stream chose.
        const int out_fd = fileno(out);
        ConsoleView view(out, terminal, meters, detail, [out_fd] { return terminal_size(out_fd); });
        view.mark_rows(colour_wanted());
        // Before any other thread starts: they inherit the blocked SIGWINCH.
        std::unique_ptr<ResizeWatch> resizes;
        // Declared after the view, so it is destroyed first and its thread never calls into a dead
        // view.
        if (terminal) resizes = std::make_unique<ResizeWatch>(view);
        // The choice is made once. If the runner leaves between this probe and the subscription,
        // the constructor throws and the command fails; it does not fall back to polling.
        if (const auto socket = answering_socket(opt.get("config"), config)) {
            auto sub = std::make_unique<Subscription>(*socket, opt.get("config"));
            // Read before sub is moved into follow_runner.
            const pid_t pid = sub->runner();
            const std::string runner =
                "the runner" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
            view.set_source("watching " + runner);
            if (!terminal)
                log_line(stderr, LogPriority::Info,
                         "kovrin-gw: watching " + runner + " through " + *socket);
            return follow_runner(std::move(sub), view, opt, config, cycles, stop);
        }
        view.set_source("polling the ports itself");
        Gateway gw(config);
        // Declared after the gateway it serves, so it is destroyed before it.
        const auto control = start_control_server(gw, opt.get("config"));
        gw.bus().add(view, view.options());
        const FinishOnExit finish_outputs(gw.bus());
        const bool reached = poll_with_counters(gw, config.interval_ms, cycles, stop);
        // watch_status and exit_if_left_behind both ask the bus how it ended, so finishing comes
        // first.
        gw.bus().finish();
        const int status = watch_status(gw, cycles, reached);
        exit_if_left_behind(gw, status);
        return status;
    });
}

}  // namespace kovrin::gw
