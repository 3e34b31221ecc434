// kovrin-gw: the gateway runner.
#include <cstdio>
#include <cstring>
#include <string>

#include "gw/commands/commands.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw COMMAND [OPTIONS]\n"
    "\n"
    "Runs the kovrin meter driver (kovrin.so) the way the gateway does.\n"
    "\n"
    "commands:\n"
    "  run      poll the meters of a configuration\n"
    "  demo     a simulated meter, a few cycles, a table of its values\n"
    "  control  send one control code to one meter and print the reply\n"
    "  history  stored records as CSV\n"
    "  scan     find the slaves on a line that answer\n"
    "\n"
    "'kovrin-gw COMMAND --help' describes a command's options.\n";
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (cmd == "run") return run_command(argc - 2, argv + 2);
    if (cmd == "demo") return demo_command(argc - 2, argv + 2);
    if (cmd == "control") return control_command(argc - 2, argv + 2);
    if (cmd == "history") return history_command(argc - 2, argv + 2);
    if (cmd == "scan") return scan_command(argc - 2, argv + 2);
    std::fprintf(stderr, "kovrin-gw: unknown command %s\n\n%s", cmd.c_str(), kUsage);
    return kExitUsage;
}
