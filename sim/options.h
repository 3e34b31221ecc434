// Command line of kovrin-sim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/line.h"

namespace kovrin::sim {

// Where the meters are served; the last of --pty, --port, --tcp, --rtu-tcp wins.
enum class Transport { Pty, Port, Tcp, RtuTcp };

using SlaveList = std::vector<uint8_t>;  // addresses, ascending, each once

// A fault's rate on the slaves named (every slave of the line when empty).
struct FaultRate {
    Fault kind = Fault::None;
    double rate = 0;
    SlaveList slaves;
};

// A profile file for the slaves named (every slave when empty).
struct ProfileFile {
    std::string path;
    SlaveList slaves;
};

struct Options {
    LineSettings line;
    SlaveList slaves{1};
    Transport transport = Transport::Pty;
    std::string address;  // HOST:PORT of --tcp and --rtu-tcp
    bool allow_remote = false;
    std::string link;
    std::vector<ProfileFile> profiles;  // a later one wins for a slave both name
    uint32_t seed = 1;
    std::vector<FaultRate> faults;
    int delay_ms = 1500;
    int late_min_ms = 200, late_max_ms = 2000;
    bool pace = false;
    bool strict_line = false;  // a master at other settings gets no reply
    bool refuse = false;
    std::string snapshots;
    bool help = false;
    bool version = false;
};

// false with a reason for a bad command line.
bool parse_options(int argc, char** argv, Options& out, std::string& why);
// A rate in [0,1].
bool parse_rate(const std::string& text, double& rate);
// "1-32", "1,3,5-8": addresses in 1..247.
bool parse_slaves(const std::string& text, SlaveList& out);
// "SLAVES:REST" splits into the list and REST; text without a list of
// slaves in front is left whole with `slaves` empty.
void split_slaves(const std::string& text, SlaveList& slaves, std::string& rest);
// The profile file of `address`, or "" for live values.
std::string profile_of(const Options& options, uint8_t address);
// The seed of the slave at `address`: --seed for the first slave of the
// line, one more for each address after it.
uint32_t seed_of(const Options& options, uint8_t address);
std::string usage();
// Every long option, "--pty", "--link", ...
std::vector<std::string> option_names();

}  // namespace kovrin::sim
