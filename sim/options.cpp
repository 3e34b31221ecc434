#include "sim/options.h"

#include <cstdlib>

namespace sim {

namespace {
const char* const kHead =
    "usage: kovrin-sim [--pty [--link PATH] | --port DEV | --tcp HOST:PORT |\n"
    "                   --rtu-tcp HOST:PORT [--allow-remote]]\n"
    "                  [--baud N] [--parity N|E|O] [--slave N] [--profile FILE] [--seed N]\n"
    "                  [--fault KIND:RATE]... [--delay-ms N] [--pace] [--refuse-writes]\n"
    "                  [--snapshots FILE] [--help] [--version]\n"
    "\n"
    "A three-phase power meter as a Modbus slave (functions 3, 6 and 16), on a\n"
    "serial line or over TCP.\n"
    "\n"
    "  --pty              open a pseudo-terminal (default); the first line printed is\n"
    "                     \"pty: PATH\", the device to point the master at\n"
    "  --link PATH        also make PATH a symbolic link to the pseudo-terminal (the\n"
    "                     second line printed is \"link: PATH\"), removed at exit; a\n"
    "                     link to a pseudo-terminal that is gone (an earlier run was\n"
    "                     killed) is replaced, anything else at PATH is refused\n"
    "  --port DEV         serve an existing serial device instead (\"port: DEV\")\n"
    "  --tcp HOST:PORT    Modbus TCP (MBAP header, unit id = --slave) on a TCP socket;\n"
    "                     port 0 picks a free one. The first line printed is\n"
    "                     \"tcp: ADDRESS:PORT\"\n"
    "  --rtu-tcp HOST:PORT\n"
    "                     RTU frames over a TCP stream, as a serial device server\n"
    "                     carries them (\"rtu+tcp: ADDRESS:PORT\"). Over TCP one master\n"
    "                     is served at a time, the next once it has gone\n"
    "  --allow-remote     listen on an address that is not loopback (refused otherwise)\n"
    "  --baud N           line speed (9600); over TCP it times paced RTU frames only\n"
    "  --parity N|E|O     parity (N)\n"
    "  --slave N          slave address (1); requests for other slaves are ignored\n"
    "  --profile FILE     register values, {\"registers\": {\"4096\": 22050, ...}};\n"
    "                     registers not named read 0. Without it the values are live:\n"
    "                     voltages, currents and powers move, energies grow (PT 1, CT 20)\n"
    "  --seed N           seed of the live values and of the faults (1)\n"
    "  --fault KIND:RATE  a fault with its rate per request in [0,1]; KIND is\n";

const char* const kTail =
    "  --delay-ms N       lateness of a delayed reply (1500)\n"
    "  --pace             send bytes at the line speed, so an exchange takes its wire time\n"
    "  --refuse-writes    write replies echo another value (value+1, quantity+1)\n"
    "  --snapshots FILE   append {\"cycle\":N,\"registers\":{...}} for every cycle started\n"
    "\n"
    "Values change only when a read of register 2 arrives (the start of a cycle).\n"
    "Commands on standard input, each answered \"ok\" or \"error: ...\":\n"
    "  set REG VALUE      a register value from the next cycle on\n"
    "  fault KIND RATE    change a fault's rate\n"
    "  silent on|off      stop or resume answering anything\n"
    "  refuse on|off      refuse writes or accept them again\n"
    "Runs until SIGINT, SIGTERM or SIGHUP, or until standard input ends when it is\n"
    "a terminal, a pipe or a socket; the end of a file or of /dev/null only ends\n"
    "the commands. Then prints \"served: N requests, faults: M\".\n";
}  // namespace

std::string usage() {
    std::string s = kHead;
    for (const FaultKind& f : kFaultKinds) {
        std::string name = f.name;
        name.resize(12, ' ');
        s += "                       " + name + f.help + "\n";
    }
    return s + kTail;
}

namespace {
bool fail(std::string& why, const char* text) {
    why = text;
    return false;
}

bool parse_int(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}
}  // namespace

bool parse_rate(const std::string& text, double& rate) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0 && v <= 1)) return false;
    rate = v;
    return true;
}

bool parse_options(int argc, char** argv, Options& o, std::string& why) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i], value;
        bool has_value = false;
        const size_t eq = opt.find('=');
        if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt.resize(eq);
            has_value = true;
        }
        auto take = [&](std::string& out) {
            if (has_value) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (opt == "--help" || opt == "-h") {
            o.help = true;
        } else if (opt == "--pty") {
            o.transport = Transport::Pty;
            o.line.port.clear();
        } else if (opt == "--link") {
            if (!take(o.link) || o.link.empty()) return fail(why, "--link needs a path");
        } else if (opt == "--tcp" || opt == "--rtu-tcp") {
            if (!take(o.address) || o.address.empty())
                return fail(why,
                            opt == "--tcp" ? "--tcp needs HOST:PORT" : "--rtu-tcp needs HOST:PORT");
            o.transport = opt == "--tcp" ? Transport::Tcp : Transport::RtuTcp;
        } else if (opt == "--allow-remote") {
            o.allow_remote = true;
        } else if (opt == "--pace") {
            o.pace = true;
        } else if (opt == "--refuse-writes") {
            o.refuse = true;
        } else if (opt == "--port") {
            if (!take(o.line.port) || o.line.port.empty())
                return fail(why, "--port needs a device");
            o.transport = Transport::Port;
        } else if (opt == "--baud") {
            if (!take(v) || !parse_int(v, 300, 4000000, n)) return fail(why, "bad --baud");
            o.line.baud = static_cast<int>(n);
        } else if (opt == "--parity") {
            if (!take(v) || (v != "N" && v != "E" && v != "O"))
                return fail(why, "--parity takes N, E or O");
            o.line.parity = v[0];
        } else if (opt == "--slave") {
            if (!take(v) || !parse_int(v, 1, 247, n)) return fail(why, "--slave takes 1..247");
            o.line.slave = static_cast<int>(n);
        } else if (opt == "--profile") {
            if (!take(o.profile)) return fail(why, "--profile needs a file");
        } else if (opt == "--snapshots") {
            if (!take(o.snapshots)) return fail(why, "--snapshots needs a file");
        } else if (opt == "--seed") {
            if (!take(v) || !parse_int(v, 0, 4294967295LL, n)) return fail(why, "bad --seed");
            o.seed = static_cast<uint32_t>(n);
        } else if (opt == "--delay-ms") {
            if (!take(v) || !parse_int(v, 0, 600000, n)) return fail(why, "bad --delay-ms");
            o.delay_ms = static_cast<int>(n);
        } else if (opt == "--fault") {
            Fault kind;
            double rate = 0;
            const size_t colon = take(v) ? v.find(':') : std::string::npos;
            if (colon == std::string::npos || !parse_fault(v.substr(0, colon), kind) ||
                !parse_rate(v.substr(colon + 1), rate)) {
                why = "--fault takes KIND:RATE (" + fault_names() + "; rate in [0,1])";
                return false;
            }
            o.faults.emplace_back(kind, rate);
        } else {
            why = "unknown option " + args[i];
            return false;
        }
    }
    if (!o.link.empty() && o.transport != Transport::Pty)
        return fail(why, "--link names the pseudo-terminal: not with --port, --tcp or --rtu-tcp");
    return true;
}

}  // namespace sim
