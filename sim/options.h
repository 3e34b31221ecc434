// Command line of kovrin-sim.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/faults.h"
#include "sim/line.h"

namespace sim {

// Where the meter is served; the last of --pty, --port, --tcp, --rtu-tcp wins.
enum class Transport { Pty, Port, Tcp, RtuTcp };

struct Options {
    LineSettings line;
    Transport transport = Transport::Pty;
    std::string address;  // HOST:PORT of --tcp and --rtu-tcp
    bool allow_remote = false;
    std::string link;
    std::string profile;
    uint32_t seed = 1;
    std::vector<std::pair<Fault, double>> faults;
    int delay_ms = 1500;
    bool pace = false;
    bool refuse = false;
    std::string snapshots;
    bool help = false;
};

// false with a reason for a bad command line.
bool parse_options(int argc, char** argv, Options& out, std::string& why);
// A rate in [0,1].
bool parse_rate(const std::string& text, double& rate);
std::string usage();

}  // namespace sim
