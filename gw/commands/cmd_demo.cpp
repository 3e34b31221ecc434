/*
 * Runs a self-contained demonstration: it starts a simulated meter as a child process, builds a
 * configuration pointing at its port and polls it through a real Gateway. A fixed table of steps
 * changes the simulator before some polls, so that an alarm is raised and cleared and one cycle
 * meets corrupted replies. The events go over the gateway's bus to the printed lines, to the alarm
 * log and, with --http, to a history and a page. After the steps the bus is flushed before the
 * summary reads the alarm log, and the exit status tells whether any cycle completed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/link.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/sim_process.h"
#include "gw/core/gateway.h"
#include "gw/core/line/counter_names.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/report_values.h"
#include "gw/core/process/stop_signal.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_output.h"
#include "gw/outputs/http/http_output.h"

namespace kovrin::gw {

using namespace framework;

namespace {
// kovrin-sim beside the running program.
std::string default_sim_path() { return program_dir() + "/kovrin-sim"; }

const char kUsage[] =
    "usage: kovrin-gw demo [--sim PATH] [--plugin PATH] [--http HOST:PORT]\n"
    "\n"
    "Starts the meter simulator (kovrin-sim) on a pseudo-terminal, loads the\n"
    "plug-in and runs a few cycles over a real Modbus RTU exchange: the phase A\n"
    "voltage is pushed over its alarm threshold and back, and one cycle meets a\n"
    "corrupted reply. Then it shows the meter's values, the alarms and the\n"
    "error counters. Needs no hardware and no configuration.\n"
    "\n"
    "  --sim PATH     the simulator (default: kovrin-sim beside kovrin-gw)\n"
    "  --plugin PATH  the plug-in (default: kovrin.so beside kovrin-gw)\n"
    "  --http HOST:PORT  serve the page, the API and the metrics there (a\n"
    "                 loopback address) and keep the site running, one cycle a\n"
    "                 second, the same steps over and over, until SIGINT, SIGTERM\n"
    "                 or SIGHUP (which stops the demo; it has no file to reload)\n";

// These ids are the keys of the meter's "signals" in demo_config.
constexpr const char* kOverVoltage = "110200010010";
constexpr const char* kUnderVoltage = "110200020010";
constexpr const char* kOverCurrentA = "110200160010";
constexpr const char* kPowerFailure = "120200220010";

Json::Value signal(int config, double threshold) {
    Json::Value s(Json::objectValue);
    s["config"] = config;
    s["threshold"] = threshold;
    return s;
}

// Builds the configuration as JSON and passes it through parse_config, the same form a user's file
// has, instead of filling GwConfig by hand. The plug-in is named only when one was given.
GwConfig demo_config(const std::string& port, const std::string& plugin, int interval_ms) {
    Json::Value meter(Json::objectValue);
    meter["device_id"] = 1;
    meter["name"] = "Demo incomer";
    meter["location"] = "Simulated panel";
    meter["port"] = port;
    meter["baud"] = 9600;
    meter["parity"] = "N";
    meter["slave"] = 1;
    meter["appSetting"]["b_mode"] = 2;
    // The steps are tuned to these limits: 241.5 V lies above 235 and raises the alarm, and 220.3
    // V lies between 198 and 235, clear of both voltage limits. Change them together with kSteps.
    meter["signals"][kOverVoltage] = signal(1, 235.0);
    meter["signals"][kUnderVoltage] = signal(1, 198.0);
    meter["signals"][kOverCurrentA] = signal(1, 400.0);
    meter["signals"][kPowerFailure] = signal(1, 0.0);
    Json::Value doc(Json::objectValue);
    if (!plugin.empty()) doc["plugin"] = plugin;
    doc["interval_ms"] = interval_ms;
    doc["meters"].append(meter);
    return parse_config(doc);
}

// One step of the demonstration: a command for the simulator before a poll.
struct Step {
    const char* sim_command;  // nullptr: none
    const char* what;
};

// What a command sets lasts until a later command changes it: the fourth poll still sees 241.5 V,
// and the corrupted replies go on until "fault crc 0". The register value is in hundredths of a
// volt, so 24150 is 241.5 V. The last steps leave a clean line at 220.3 V, so the table can start
// again from the top.
const Step kSteps[] = {
    {nullptr, "normal reading"},
    {nullptr, "normal reading"},
    {"set 4096 24150", "phase A pushed to 241.5 V"},
    {nullptr, "phase A still high"},
    {"set 4096 22030", "phase A back to 220.3 V"},
    {"fault crc 1", "every reply corrupted"},
    {"fault crc 0", "line clean again"},
};

// A history of its own for the page's plots, removed when the demo ends.
class ScratchHistory {
public:
    ScratchHistory() {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string and cannot take a
        // temporary's c_str().
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kovrin-demo-XXXXXX").string();
        // If this throws, the destructor does not run, and there is no folder to remove.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder for the history");
        dir_ = pattern;
    }
    ~ScratchHistory() {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path() const { return dir_ + "/history.db"; }

private:
    std::string dir_;
};

// The alarms raised and cleared, the newest kLimit of them.
class AlarmLog : public Output {
public:
    static constexpr size_t kLimit = 100;
    // Locked because a batch may arrive on another thread than the one that calls log().
    void write(const std::vector<Event>& batch) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : batch) {
            // The oldest entry goes before the new one is added, so the size stays at kLimit or
            // below: the 101st alarm event pushes out the first.
            if (log_.size() == kLimit) log_.pop_front();
            log_.push_back(e);
        }
    }
    // Returns a copy made under the lock, so the caller can walk through it while new batches come
    // in.
    std::deque<Event> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    // Mutable so that the const log() can lock it.
    mutable std::mutex mutex_;
    std::deque<Event> log_;
};

// Reads the alarm log, the meter's last report and its counters, so the caller flushes the bus
// first.
void print_summary(Gateway& gw, Meter& m, const AlarmLog& alarms) {
    std::printf("\n== values of meter %d (code 801 report)\n", m.id());
    std::fputs(report_table(m.last_report()).c_str(), stdout);
    std::printf("\n== alarms\n");
    const auto log = alarms.log();
    if (log.empty()) std::printf("  none\n");
    for (const Event& e : log) {
        // std::get throws on another kind of body. It holds here because the log is registered on
        // the bus for Alarm events only.
        const auto& t = std::get<AlarmBody>(e.body);
        std::printf("  %-8s %s %s, value %s\n", t.raised ? "raised" : "cleared",
                    t.signal_id.c_str(), signal_readable(t.signal_id, t.text).c_str(),
                    signal_value_text(t.signal_id, t.value).c_str());
    }
    // Taken from the gateway's own alarm state and not counted from the log, so the limit of the
    // log does not affect it.
    const auto active = gw.sink().alarms().active();
    std::printf("  active now: %zu\n", active.size());
    const auto& c = m.counters();
    std::printf("\n== counters\n");
    std::printf("  %llu cycles completed, %s\n", static_cast<unsigned long long>(m.cycles()),
                counters_text(c).c_str());
    std::printf("  status: %s (%s)\n", m.status().c_str(), m.state().c_str());
}

// With --http: the page on a loopback address; false without.
bool page_wanted(const Options& opt, HttpSettings& http) {
    if (!opt.has("http")) return false;
    // Fills host and port of the caller's settings, which are used only when this function returns
    // true.
    parse_listen(opt.get("http"), http.host, http.port);
    if (!is_loopback(http.host))
        throw UsageError("--http serves loopback only (use run with a token_file)");
    return true;
}

// The page, and the history of its plots in a folder of its own.
struct DemoSite {
    // The history output joins the bus before the page is made, and the page joins only once it
    // has started. The constructor takes references to the gateway's bus, so the gateway has to
    // outlive this object.
    DemoSite(const HttpSettings& http, const GwConfig& config, Gateway& gw)
        : history(scratch.path()), stored(history, gw.bus()) {
        gw.bus().add(stored, stored.options());
        page = std::make_unique<HttpOutput>(http, config.meters, scratch.path(), gw.plugin());
        page->start();
        gw.bus().add(*page, page->options());
        std::printf("page served at %s (Ctrl-C to stop)\n", page->url().c_str());
    }
    // Members are built in this order and destroyed in reverse: the folder must exist before the
    // store opens a file in it, and the page and the store must be gone before the folder is
    // removed.
    ScratchHistory scratch;
    HistoryStore history;
    HistoryOutput stored;
    std::unique_ptr<HttpOutput> page;
};

// The steps in turn, each before a poll: once, or over and over with `again`.
void run_steps(SimProcess& sim, Gateway& gw, Meter& m, bool again, int interval_ms,
               const std::atomic<bool>& stop) {
    int n = 0;
    // `stop` is looked at between steps, so a signal during a poll lets that step finish first.
    // With `again` the index wraps: with seven steps, i = 7 is the first step once more.
    for (size_t i = 0; !stop && (again || i < std::size(kSteps)); ++i) {
        const Step& s = kSteps[i % std::size(kSteps)];
        // Sent and acknowledged before the poll starts, so the poll meets the state its label
        // describes.
        if (s.sim_command && sim.command(s.sim_command) != "ok")
            throw std::runtime_error(std::string("simulator refused: ") + s.sim_command);
        // Taken before the poll so that the interval includes it: with 250 ms and a poll of 100 ms
        // the sleep lasts about 150 ms, and after a poll longer than the interval there is no
        // sleep.
        const auto started = std::chrono::steady_clock::now();
        std::printf("-- poll %d (%s)\n", ++n, s.what);
        std::fflush(stdout);
        const bool done = m.poll_settled();
        m.end_round();
        // Brings out the events of this poll before the line that says how it ended.
        gw.bus().flush();
        std::printf("   %s\n", done ? "cycle completed" : "cycle broken off");
        std::this_thread::sleep_until(started + std::chrono::milliseconds(interval_ms));
    }
}
}  // namespace

int demo_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"sim", "plugin", "http"}, {});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        const std::string sim_path = opt.get("sim", default_sim_path());
        // Tested up front to give a message that says what to build, before anything is started.
        if (access(sim_path.c_str(), X_OK) != 0)
            throw std::runtime_error("no simulator at " + sim_path + " (build kovrin-sim)");
        HttpSettings http;
        const bool serve = page_wanted(opt, http);
        const auto& stop = install_stop_signals();

        // Declared before the gateway, so the simulator object is still there while the gateway
        // and its outputs are destroyed.
        SimProcess sim(sim_path, {"--seed", "1"});
        std::printf("simulated meter on %s (9600 8N1, slave 1)\n", sim.port().c_str());
        const GwConfig config = demo_config(sim.port(), opt.get("plugin"), serve ? 1000 : 250);
        Gateway gw(config);
        std::unique_ptr<DemoSite> site;
        if (serve) site = std::make_unique<DemoSite>(http, config, gw);
        EventLines lines(stdout, EventLines::Readable);
        gw.bus().add(lines, lines.options());
        AlarmLog alarms;
        gw.bus().add(alarms, OutputOptions("alarm log").taking({EventKind::Alarm}));
        // Declared after the outputs added to the bus, so it is destroyed first, while they still
        // exist.
        const FinishOnExit finish_outputs(gw.bus());
        // demo_config makes exactly one meter.
        Meter& m = *gw.meters().front();
        run_steps(sim, gw, m, serve, config.interval_ms, stop);
        if (site) site->page->finish();
        // The alarm log is filled through the bus, so without this flush the summary could miss
        // the last alarms.
        gw.bus().flush();
        print_summary(gw, m, alarms);
        const std::string served = sim.stop();
        if (!served.empty()) std::printf("  simulator: %s\n", served.c_str());
        // Broken cycles are part of the demonstration and do not count as failure; only a run
        // without a single completed cycle does.
        if (m.cycles() == 0) {
            std::fprintf(stderr, "kovrin-gw: the simulated meter never completed a cycle\n");
            return int(kExitFailed);
        }
        return int(kExitOk);
    });
}

}  // namespace kovrin::gw
