// kovrin-gw: the gateway runner.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gw/commands/commands.h"
#include "gw/commands/standard_streams.h"
#include "gw/core/config/config_keys.h"
#include "gw/core/plugin/plugin_chatter.h"
#include "gw/core/process/journal.h"
#include "gw/core/process/service_notify.h"
#include "kovrin_version.h"

namespace kovrin::gw {

namespace {
const char kUsage[] =
    "usage: kovrin-gw COMMAND [OPTIONS]\n"
    "\n"
    "Runs the kovrin meter driver (kovrin.so) the way the gateway does.\n"
    "\n"
    "commands:\n"
    "  run      poll the meters of a configuration\n"
    "  watch    show the meters' values on a dashboard (the runner's, or polled)\n"
    "  status   the running service's meters, lines and uplinks; 1 when one is not fresh\n"
    "  check    check a configuration and show what it would use\n"
    "  demo     a simulated meter, a few cycles, a table of its values\n"
    "  control  send one control code to one meter and print the reply\n"
    "  read     read holding registers of one meter\n"
    "  history  stored records as CSV\n"
    "  scan     find the slaves on a line that answer\n"
    "  decode   print the records of a batch payload as JSON lines\n"
    "\n"
    "'kovrin-gw help COMMAND' or 'kovrin-gw COMMAND --help' describes a command;\n"
    "'kovrin-gw --version' prints the version. Every command takes -v\n"
    "(--verbose): what the plug-in prints as it works (\"rvSize is 0\" each\n"
    "cycle, \"SPModbus get error\" on a failed exchange) is shown on standard\n"
    "error; without it those lines are counted and the count said at the end.\n";

struct Command {
    const char* name;
    int (*fn)(int, char**);
};

// Lookup, 'help COMMAND' and the suggestions for a mistyped name all read this table, so a new
// command needs its entry here. kUsage is separate text and needs its own line.
const Command kCommands[] = {
    {"run", run_command},       {"watch", watch_command},     {"check", check_command},
    {"demo", demo_command},     {"control", control_command}, {"history", history_command},
    {"scan", scan_command},     {"read", read_command},       {"decode", decode_command},
    {"status", status_command},
};

const Command* find_command(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// The command names are wrapped as ConfigKeys with an empty second field so that nearest_key, made
// for configuration keys, can search them too. An empty answer means no name is close, and the
// suggestion is left out.
int unknown(const std::string& name) {
    std::vector<ConfigKey> names;
    for (const Command& c : kCommands) names.push_back({c.name, ""});
    const std::string near = nearest_key(name, names);
    std::fprintf(stderr, "kovrin-gw: unknown command %s%s\nTry 'kovrin-gw --help'.\n", name.c_str(),
                 near.empty() ? "" : (": did you mean " + near + "?").c_str());
    return kExitUsage;
}
}  // namespace

namespace {
// Picks the command and returns its exit status. The words handled here (--help, -h, help,
// --version) are tested before the table.
int run(int argc, char** argv) {
    if (argc < 2) {
        // Usage printed for want of a command is an error and goes to standard error; usage that
        // was asked for goes to standard output with kExitOk.
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || (cmd == "help" && argc == 2)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (cmd == "--version") {
        std::puts("kovrin-gw " KOVRIN_VERSION);
        return kExitOk;
    }
    // A bare "help" has returned above, so argv[2] exists here.
    if (cmd == "help") {
        const Command* c = find_command(argv[2]);
        if (!c) return unknown(argv[2]);
        // Commands take a mutable char**, hence the local array instead of a string literal. 'help
        // read' thus runs read_command with the single argument "--help", the same as 'read
        // --help'.
        char help[] = "--help";
        char* args[] = {help, nullptr};
        return c->fn(1, args);
    }
    // The program's and the command's names are cut off: 'kovrin-gw read --x 1' has an argc of 4,
    // and the command gets 2 arguments starting at "--x".
    if (const Command* c = find_command(cmd)) return c->fn(argc - 2, argv + 2);
    return unknown(cmd);
}
}  // namespace

}  // namespace kovrin::gw

int main(int argc, char** argv) {
    using namespace kovrin::gw;
    // One heap for every thread: the threads mostly sleep, and each arena
    // of its own would hold pages of its own.
    mallopt(M_ARENA_MAX, 1);
    set_up_process();
    // Taken before the command runs, so that what the plug-in prints is counted from the start.
    // Options calls the same function to turn showing on when it meets -v.
    ChatterBuffer& chatter = route_plugin_chatter();
    const int status = run(argc, argv);
    // The count is said only after the command has returned, and not when the lines themselves
    // were already shown.
    if (const std::string lines = chatter.summary(); !lines.empty() && !chatter.shown())
        run_journal().log(LogPriority::Info,
                          "kovrin-gw: the plug-in printed " + lines + " (-v shows them)");
    std::string why;
    // Output that could not be written turns a success into kExitFailed. A command that already
    // failed keeps its own status, which says more.
    if (status == kExitOk && !standard_output_ok(why)) {
        std::fprintf(stderr, "kovrin-gw: %s\n", why.c_str());
        return kExitFailed;
    }
    return status;
}
