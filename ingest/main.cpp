// kovrin-ingest: the central store of many gateways' records.
#include <cstdio>
#include <cstring>
#include <string>

#include "gw/commands/options.h"
#include "gw/core/config/config.h"
#include "ingest/ingest_config.h"
#include "ingest/ingest_run.h"
#include "ingest/store_report.h"
#include "ingest/store_writer.h"
#include "kovrin_version.h"

namespace kovrin::ingest {

namespace {
using gw::Options;
using gw::UsageError;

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
    "\n"
    "'kovrin-ingest COMMAND --help' describes a command; 'kovrin-ingest --version'\n"
    "prints the version. Exit status: 0 done, 1 a configuration or store that\n"
    "cannot be used, 2 a command line that cannot be understood.\n";

struct Command {
    const char* name;
    const char* usage;
    int (*fn)(const Options&);
};

int check(const Options& opt) {
    const IngestConfig c = load_ingest_config(opt.get("config"));
    for (const BrokerConfig& b : c.brokers) {
        std::string warning;
        broker_password(b, warning);
        if (!warning.empty()) std::fprintf(stderr, "kovrin-ingest: warning: %s\n", warning.c_str());
        std::printf("broker %s%s\n", b.url.c_str(),
                    b.username.empty() ? "" : (" as " + b.username).c_str());
        for (const std::string& t : b.topics)
            std::printf("  topic %s\n", subscription(c, t).c_str());
    }
    std::printf("client id %s\npostgres %s\nresend after %d s\nkeep raw records %d days\n",
                c.client_id.c_str(), c.postgres.c_str(), c.resend_after_s, c.keep_raw_days);
    return kOk;
}

int gaps(const Options& opt) {
    const IngestConfig c = load_ingest_config(opt.get("config"));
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

int run(const Options& opt) { return run_ingest(opt.get("config")); }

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
     gaps},
    {"status",
     "usage: kovrin-ingest status --config FILE\n\nPer gateway: meters, newest record, "
     "records/s over the last minute, records, duplicates, rejected, open gaps.\n",
     status},
};

int dispatch(const Command& c, int argc, char** argv) {
    try {
        const Options opt(argc, argv, {"config", "gateway"}, {});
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
        for (const std::string& f : e.faults())
            std::fprintf(stderr, "kovrin-ingest: %s\n", f.c_str());
        return kFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovrin-ingest: %s\n", e.what());
        return kFailed;
    }
}
}  // namespace

int main_of(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd.empty()) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    if (cmd == "--version") {
        std::puts("kovrin-ingest " KOVRIN_VERSION);
        return kOk;
    }
    for (const Command& c : kCommands)
        if (cmd == c.name) return dispatch(c, argc - 2, argv + 2);
    std::fprintf(stderr, "kovrin-ingest: unknown command %s\nTry 'kovrin-ingest --help'.\n",
                 cmd.c_str());
    return kUsage;
}

}  // namespace kovrin::ingest

int main(int argc, char** argv) { return kovrin::ingest::main_of(argc, argv); }
