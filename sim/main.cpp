// kovrin-sim: three-phase power meters on a Modbus line.
#include <cstdio>
#include <string>

#include "kovrin_version.h"
#include "sim/options.h"
#include "sim/simulator.h"

int main(int argc, char** argv) {
    kovrin::sim::Options options;
    std::string why;
    if (!kovrin::sim::parse_options(argc, argv, options, why)) {
        std::fprintf(stderr, "kovrin-sim: %s (see --help)\n", why.c_str());
        return 2;
    }
    if (options.version) {
        std::puts("kovrin-sim " KOVRIN_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(kovrin::sim::usage().c_str(), stdout);
        return 0;
    }
    return kovrin::sim::run_simulator(options);
}
