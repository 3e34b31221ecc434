// kovrin-ingest: the central store of many gateways' records.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "gw/commands/options.h"
#include "gw/core/config/config.h"
#include "gw/core/plugin/plugin_chatter.h"
#include "ingest/ingest_config.h"
#include "ingest/ingest_run.h"
#include "ingest/meter_energy.h"
#include "ingest/store_report.h"
#include "ingest/store_writer.h"
#include "ingest/value_scale.h"
#include "kovrin_version.h"

namespace kovrin::ingest {

namespace {
using gw::Options;
using gw::UsageError;

// run() passes on the result of run_ingest unchanged, so its 0 and 1 must keep the meaning of kOk
// and kFailed.
enum Status { kOk = 0, kFailed = 1, kUsage = 2 };

const char kUsageText[] =
    "usage: kovrin-ingest COMMAND [OPTIONS]\n"
    "\n"
    "Takes the stored records of many kovrin-gw runners from MQTT brokers into\n"
    "PostgreSQL, proves them whole by their seq and asks the gateways for what is\n"
    "missing.\n"
    "\n"
    "commands:\n"
    "  run     --config FILE   take records until SIGTERM (SIGHUP reloads)\n"
    "  check   --config FILE   check a configuration and show what it would use\n"
    "  gaps    --config FILE [--gateway G]   what each meter holds, open and lost ranges\n"
    "  status  --config FILE   per gateway: meters, newest record, rates, counts\n"
    "  energy  --config FILE --gateway G --day|--week|--month   energy per period\n"
    "\n"
    "'kovrin-ingest COMMAND --help' describes a command; 'kovrin-ingest --version'\n"
    "prints the version; -v (--verbose) shows what the plug-in prints as it scales\n"
    "records. Exit status: 0 done, 1 a configuration, plug-in or store that cannot\n"
    "be used, 2 a command line that cannot be understood.\n";

// One row of the command table. with_value names the options that take a value and flags those
// that do not. A row that gives its own with_value replaces the default set, so it has to list
// "config" again.
struct Command {
    const char* name;
    const char* usage;
    int (*fn)(const Options&);
    std::set<std::string> with_value = {"config"};
    std::set<std::string> flags = {};
};

// Goes through the configuration without connecting to the store. Settings are printed as they are
// reached, so a plug-in that fails to load is reported after the brokers and the other settings.
int check(const Options& opt) {
    const IngestConfig c = load_ingest_config(opt.get("config"));
    for (const BrokerConfig& b : c.brokers) {
        std::string warning;
        // Called only for its warning, which goes to standard error and leaves the exit status at
        // 0.
        broker_password(b, warning);
        if (!warning.empty()) std::fprintf(stderr, "kovrin-ingest: warning: %s\n", warning.c_str());
        std::printf("broker %s%s\n", b.url.c_str(),
                    b.username.empty() ? "" : (" as " + b.username).c_str());
        for (const std::string& t : b.topics)
            std::printf("  topic %s\n", subscription(c, t).c_str());
    }
    std::printf("client id %s\npostgres %s\nresend after %d s\nkeep raw records %d days\n",
                c.client_id.c_str(), c.postgres.c_str(), c.resend_after_s, c.keep_raw_days);
    // Built to prove that the plug-in can be loaded; an exception from here becomes exit status 1
    // in dispatch().
    const ValueScale scale(c.plugin);
    std::printf("plug-in %s\n", scale.path().c_str());
    return kOk;
}

int gaps(const Options& opt) {
    const IngestConfig c = load_ingest_config(opt.get("config"));
    // StoreWriter serves only as the way to a connection here; nothing is prepared or committed.
    StoreWriter store(c.postgres);
    std::fputs(gaps_text(store.db(), opt.get("gateway")).c_str(), stdout);
    return kOk;
}

int status(const Options& opt) {
    const IngestConfig c = load_ingest_config(opt.get("config"));
    StoreWriter store(c.postgres);
    std::fputs(status_text(store.db()).c_str(), stdout);
    return kOk;
}

// Checks the whole command line before it opens the store, so a usage error is reported even when
// the database is away.
int energy(const Options& opt) {
    const IngestConfig c = load_ingest_config(opt.get("config"));
    EnergyRequest req;
    req.gateway = opt.get("gateway");
    if (req.gateway.empty()) throw UsageError("--gateway is required");
    // The default of -1 lies outside the accepted range 0 to 0x7fffffff, so it can only mean that
    // no device was given. The upper bound keeps the cast to int exact.
    req.device = int(opt.number("device", -1, 0, 0x7fffffff));
    int kinds = 0;
    const std::pair<const char*, gw::PeriodKind> kKinds[] = {{"day", gw::PeriodKind::Day},
                                                             {"week", gw::PeriodKind::Week},
                                                             {"month", gw::PeriodKind::Month}};
    // Counts the period flags instead of stopping at the first, so that both none and several,
    // such as --day --week, are refused below.
    for (const auto& [name, kind] : kKinds)
        if (opt.has(name)) req.kind = kind, ++kinds;
    if (kinds != 1) throw UsageError("one of --day, --week or --month is required");
    // Given in minutes, from 1 to a full day, and kept in milliseconds: the default 15 becomes
    // 900000.
    req.gap_ms = opt.number("gap", 15, 1, 24 * 60) * 60000;
    req.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    StoreWriter store(c.postgres);
    std::fputs(energy_csv(store.db(), req).c_str(), stdout);
    return kOk;
}

// Adapts run_ingest to the signature the command table needs.
int run(const Options& opt) { return run_ingest(opt.get("config")); }

// main_of looks commands up here by name. A new command needs a row here, with every option it
// reads in with_value or flags, and a line in kUsageText.
const Command kCommands[] = {
    {"run",
     "usage: kovrin-ingest run --config FILE\n\nTakes records until SIGTERM or SIGINT; "
     "SIGHUP reads the configuration again.\n",
     run},
    {"check",
     "usage: kovrin-ingest check --config FILE\n\nChecks the configuration; exit status 0 "
     "when it can be run.\n",
     check},
    {"gaps",
     "usage: kovrin-ingest gaps --config FILE [--gateway G]\n\nPer meter: the seq held "
     "from the first, the newest, and each open or lost range.\n",
     gaps,
     {"config", "gateway"}},
    {"status",
     "usage: kovrin-ingest status --config FILE\n\nPer gateway: meters, newest record, "
     "records/s over the last minute, records, duplicates, rejected, open gaps.\n",
     status},
    {"energy",
     "usage: kovrin-ingest energy --config FILE --gateway G [--device D] --day|--week|--month\n"
     "                            [--gap MIN]\n\n"
     "A meter's energy per local day, ISO week or month, from its per-minute rows, as\n"
     "'kovrin-gw history --energy' gives it on the gateway: device_id, period, start, end,\n"
     "the growth of the total active (kWh) and reactive (kvarh) energy, gap_s (the\n"
     "period's time in stretches without a reading longer than --gap minutes, default\n"
     "15) and marks (gap, reset, open).\n",
     energy,
     {"config", "gateway", "device", "gap"},
     {"day", "week", "month"}},
};

// Turns whatever a command throws into a message and an exit status. The options are parsed inside
// the try as well, so an error in them gets the same hint to --help.
int dispatch(const Command& c, int argc, char** argv) {
    try {
        const Options opt(argc, argv, c.with_value, c.flags);
        // Looked at before --config is required, so that 'COMMAND --help' works on its own.
        if (opt.has("help")) {
            std::fputs(c.usage, stdout);
            return kOk;
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        return c.fn(opt);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kovrin-ingest: %s\nTry 'kovrin-ingest %s --help'.\n", e.what(),
                     c.name);
        return kUsage;
    } catch (const gw::ConfigError& e) {
        // A ConfigError carries a list of faults, and each gets its own line, so that they can be
        // mended in one go.
        for (const std::string& f : e.faults())
            std::fprintf(stderr, "kovrin-ingest: %s\n", f.c_str());
        // C++ takes the first handler that fits, so the general one below has to stay last; ahead
        // of the others it could take their errors and lose the usage status or the list of
        // faults.
        return kFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovrin-ingest: %s\n", e.what());
        return kFailed;
    }
}
}  // namespace

// Handles what needs no configuration itself and leaves the rest to dispatch().
int main_of(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd.empty()) {
        // Without a command the usage text is an error message, on standard error with status 2;
        // asked for by --help it is the output, on standard output with status 0.
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    if (cmd == "--version") {
        // Joined at compile time, so KOVRIN_VERSION has to be a string literal.
        std::puts("kovrin-ingest " KOVRIN_VERSION);
        return kOk;
    }
    // Skips the program's name and the command, so Options sees only what follows. argc is at
    // least 2 here, as an empty command has already returned.
    for (const Command& c : kCommands)
        if (cmd == c.name) return dispatch(c, argc - 2, argv + 2);
    std::fprintf(stderr, "kovrin-ingest: unknown command %s\nTry 'kovrin-ingest --help'.\n",
                 cmd.c_str());
    return kUsage;
}

}  // namespace kovrin::ingest

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a connection or pipe the other side has closed fails with
    // an error the caller can handle, where the default action would end the process. Set first,
    // before any command opens a connection.
    signal(SIGPIPE, SIG_IGN);
    // What the plug-in prints as it scales each record is counted, not
    // written to standard output (-v shows it on standard error).
    kovrin::gw::route_plugin_chatter();
    return kovrin::ingest::main_of(argc, argv);
}
