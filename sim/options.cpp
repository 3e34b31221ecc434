/*
 * Turns the command line into an Options and offers the small parsers for rates and slave lists.
 * parse_options lets getopt_long walk the arguments and gives the key of a known option to take,
 * which sets a flag from kFlags or passes the key to one of three group functions. The first
 * failure stops the scan with its reason in `why`, and Options may then be partly filled. Checks
 * that involve two options wait until the scan is over, since options may come in any order.
 * profile_of and seed_of work out from the finished Options what one slave gets.
 */
#include "sim/options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>

namespace kovrin::sim {

namespace {
// Stops in the middle of the --fault entry: usage() puts one row per fault kind after it and then
// goes on with kTail.
const char* const kHead =
    "usage: kovrin-sim [--pty [--link PATH] | --port DEV | --tcp HOST:PORT |\n"
    "                   --rtu-tcp HOST:PORT [--allow-remote]]\n"
    "                  [--baud N] [--parity N|E|O] [--slave N | --slaves LIST]\n"
    "                  [--profile [LIST:]FILE]... [--seed N] [--fault [LIST:]KIND:RATE]...\n"
    "                  [--delay-ms N] [--late-ms MIN[-MAX]] [--pace] [--strict-line]\n"
    "                  [--refuse-writes]\n"
    "                  [--snapshots FILE] [--help] [--version]\n"
    "\n"
    "Three-phase power meters as Modbus slaves (functions 3, 6 and 16) on one\n"
    "line: a serial line or TCP. Each slave has its own registers and faults;\n"
    "only the slave addressed answers, and none answers a broadcast (address 0),\n"
    "whose writes every slave carries out.\n"
    "\n"
    "  --pty              open a pseudo-terminal (default); the first line printed is\n"
    "                     \"pty: PATH\", the device to point the master at\n"
    "  --link PATH        also make PATH a symbolic link to the pseudo-terminal (the\n"
    "                     second line printed is \"link: PATH\"), removed at exit; a\n"
    "                     link to a pseudo-terminal that is gone (an earlier run was\n"
    "                     killed) is replaced, anything else at PATH is refused\n"
    "  --port DEV         serve an existing serial device instead (\"port: DEV\")\n"
    "  --tcp HOST:PORT    Modbus TCP (MBAP header, unit id = slave address) on a TCP\n"
    "                     socket; port 0 picks a free one. The first line printed is\n"
    "                     \"tcp: ADDRESS:PORT\"\n"
    "  --rtu-tcp HOST:PORT\n"
    "                     RTU frames over a TCP stream, as a serial device server\n"
    "                     carries them (\"rtu+tcp: ADDRESS:PORT\"). Over TCP one master\n"
    "                     is served at a time, the next once it has gone\n"
    "  --allow-remote     listen on an address that is not loopback (refused otherwise)\n"
    "  --baud N           line speed (9600); over TCP it times paced RTU frames only\n"
    "  --parity N|E|O     parity (N)\n"
    "  --slave N          one slave at address N (1); requests for others are ignored\n"
    "  --slaves LIST      a slave at every address of LIST, such as 1-32 or 1,3,5-8\n"
    "  --profile [LIST:]FILE\n"
    "                     register values, {\"registers\": {\"4096\": 22050, ...}}, of\n"
    "                     the slaves of LIST (all without it); registers not named read\n"
    "                     0. Without one the values are live: voltages, currents and\n"
    "                     powers move, energies grow (PT 1, CT 20)\n"
    "  --seed N           seed of the live values and of the faults (1) of the first\n"
    "                     slave; each address after it adds one\n"
    "  --fault [LIST:]KIND:RATE\n"
    "                     a fault of the slaves of LIST (all without it) with its rate\n"
    "                     per request in [0,1]; KIND is\n";

// The 1500 and 200-2000 quoted here repeat the initial values of delay_ms, late_min_ms and
// late_max_ms in Options, so a change there has to be made here too.
const char* const kTail =
    "  --delay-ms N       lateness of a delayed reply (1500)\n"
    "  --late-ms MIN[-MAX]\n"
    "                     lateness of a late reply, drawn evenly from MIN..MAX\n"
    "                     (200-2000); the line goes on answering meanwhile\n"
    "  --pace             send bytes at the line speed, so an exchange takes its wire time\n"
    "  --strict-line      on a pseudo-terminal, a master at another speed or parity\n"
    "                     is not understood: its requests are line noise (no reply).\n"
    "                     A pseudo-terminal shows the speed and odd parity, not even\n"
    "                     parity from none\n"
    "  --refuse-writes    write replies echo another value (value+1, quantity+1)\n"
    "  --snapshots FILE   append {\"cycle\":N,\"slave\":A,\"registers\":{...}} for every\n"
    "                     cycle started\n"
    "  --help, -h         this text\n"
    "  --version          the version\n"
    "\n"
    "A slave's values change only when a read of its register 2 arrives (the start\n"
    "of a cycle). Commands on standard input, each answered \"ok\" or \"error: ...\";\n"
    "\"LIST: COMMAND\" limits one to the slaves of LIST:\n"
    "  set REG VALUE      a register value from the next cycle on\n"
    "  fault KIND RATE    change a fault's rate\n"
    "  silent on|off      stop or resume answering anything\n"
    "  refuse on|off      refuse writes or accept them again\n"
    "Runs until SIGINT, SIGTERM or SIGHUP, or until standard input ends when it is\n"
    "a terminal, a pipe or a socket; the end of a file or of /dev/null only ends\n"
    "the commands. Then prints \"served: N requests, faults: M\".\n";

// Returns false so that a caller can write `return ok || fail(why, ...)` and set the reason only
// when the check failed.
bool fail(std::string& why, const std::string& text) {
    why = text;
    return false;
}

// `out` is written only on success. The whole text must be the number: "12x" leaves `end` at the x
// and is refused. A number too big for long long comes back from strtoll as its limit, which the
// range check then refuses for the bounds used here.
bool parse_int(const std::string& text, long long lo, long long hi, long long& out) {
    // strtoll would turn an empty text into 0 with `end` at the terminator, which would pass
    // wherever 0 is in range.
    if (text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// "300" gives 300 and 300, "200-2000" gives both ends, and "2000-200" is refused. A leading dash
// leaves an empty first part, so negative numbers fail as well. `lo` and `hi` keep their values on
// failure.
bool parse_range(const std::string& text, int& lo, int& hi) {
    const size_t dash = text.find('-');
    long long a = 0, b = 0;
    // Without a dash, substr(0, npos) is the whole text. The upper bound keeps both values well
    // inside int for the casts below.
    if (!parse_int(text.substr(0, dash), 0, 600000, a)) return false;
    b = a;
    if (dash != std::string::npos && !parse_int(text.substr(dash + 1), 0, 600000, b)) return false;
    if (b < a) return false;
    lo = static_cast<int>(a);
    hi = static_cast<int>(b);
    return true;
}

// The slave list comes off first, so that the colon found afterwards is the one between kind and
// rate: "1-3:KIND:0.1" gives slaves 1, 2, 3 and leaves "KIND:0.1". `out` can be half written on
// failure, which is why take_meter parses into a local and stores it only on success.
bool parse_fault_rate(const std::string& text, FaultRate& out) {
    std::string rest;
    split_slaves(text, out.slaves, rest);
    const size_t colon = rest.find(':');
    return colon != std::string::npos && parse_fault(rest.substr(0, colon), out.kind) &&
           parse_rate(rest.substr(colon + 1), out.rate);
}

// Starts above every character code, so that no key can be mistaken for the 'h', '?' or ':' that
// getopt_long also returns.
enum Key {
    kPty = 256,
    kLink,
    kPort,
    kTcp,
    kRtuTcp,
    kAllowRemote,
    kBaud,
    kParity,
    kSlave,
    kSlaves,
    kProfile,
    kSeed,
    kFault,
    kDelay,
    kLate,
    kPace,
    kStrict,
    kRefuse,
    kSnapshots,
    kVersion,
};

// With a null third field getopt_long returns the key in the fourth. The all-zero row ends the
// table both for getopt_long and for option_names. A new option needs a key, a row here, and
// either a row in kFlags or a case in take and in its group function.
const option kLong[] = {
    {"pty", no_argument, nullptr, kPty},
    {"link", required_argument, nullptr, kLink},
    {"port", required_argument, nullptr, kPort},
    {"tcp", required_argument, nullptr, kTcp},
    {"rtu-tcp", required_argument, nullptr, kRtuTcp},
    {"allow-remote", no_argument, nullptr, kAllowRemote},
    {"baud", required_argument, nullptr, kBaud},
    {"parity", required_argument, nullptr, kParity},
    {"slave", required_argument, nullptr, kSlave},
    {"slaves", required_argument, nullptr, kSlaves},
    {"profile", required_argument, nullptr, kProfile},
    {"seed", required_argument, nullptr, kSeed},
    {"fault", required_argument, nullptr, kFault},
    {"delay-ms", required_argument, nullptr, kDelay},
    {"late-ms", required_argument, nullptr, kLate},
    {"pace", no_argument, nullptr, kPace},
    {"strict-line", no_argument, nullptr, kStrict},
    {"refuse-writes", no_argument, nullptr, kRefuse},
    {"snapshots", required_argument, nullptr, kSnapshots},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The options without a value: each sets one flag.
const struct {
    int key;
    // The member of Options to set, applied as `o.*f.flag`, so a new flag needs no code in take.
    bool Options::*flag;
} kFlags[] = {{'h', &Options::help},
              {kVersion, &Options::version},
              {kAllowRemote, &Options::allow_remote},
              {kPace, &Options::pace},
              {kStrict, &Options::strict_line},
              {kRefuse, &Options::refuse}};

// Where the simulator serves: a pseudo-terminal, a device or a TCP port.
bool take_link(int key, const std::string& v, Options& o, std::string& why) {
    // Each option but --link overwrites the transport, which is how the last one given wins.
    // Values are stored before they are checked; an empty one, as in "--link=", fails and ends the
    // parse.
    switch (key) {
        case kPty:
            o.transport = Transport::Pty;
            // Drops the device of an earlier --port, which this option overrides.
            o.line.port.clear();
            return true;
        case kLink:
            o.link = v;
            return !v.empty() || fail(why, "--link needs a path");
        case kTcp:
        case kRtuTcp:
            o.address = v;
            o.transport = key == kTcp ? Transport::Tcp : Transport::RtuTcp;
            return !v.empty() ||
                   fail(why, key == kTcp ? "--tcp needs HOST:PORT" : "--rtu-tcp needs HOST:PORT");
        // The default is the one key left of the five that take sends here; a further key sent
        // here without its own case would be treated as --port.
        default:  // kPort
            o.line.port = v;
            o.transport = Transport::Port;
            return !v.empty() || fail(why, "--port needs a device");
    }
}

// The line's speed and framing, and the slaves on it.
bool take_line(int key, const std::string& v, Options& o, std::string& why) {
    long long n = 0;
    switch (key) {
        case kBaud:
            if (!parse_int(v, 300, 4000000, n)) return fail(why, "bad --baud");
            o.line.baud = static_cast<int>(n);
            return true;
        case kParity:
            if (v != "N" && v != "E" && v != "O") return fail(why, "--parity takes N, E or O");
            o.line.parity = v[0];
            return true;
        case kSlave:
            // Modbus gives single slaves the addresses 1 to 247; 0 is the broadcast address.
            if (!parse_int(v, 1, 247, n)) return fail(why, "--slave takes 1..247");
            // Replaces the whole list, so of several --slave and --slaves the last one counts.
            o.slaves = {static_cast<uint8_t>(n)};
            return true;
        default:  // kSlaves
            // parse_slaves leaves o.slaves alone unless the whole list is good.
            return parse_slaves(v, o.slaves) ||
                   fail(why, "--slaves takes addresses in 1..247, such as 1-32 or 1,3,5-8");
    }
}

// What the meters hold and how they answer.
bool take_meter(int key, const std::string& v, Options& o, std::string& why) {
    long long n = 0;
    switch (key) {
        case kProfile: {
            ProfileFile p;
            // "1-3:a.json" gives slaves 1, 2, 3 and the path a.json; plain "a.json" leaves the
            // list empty, which stands for every slave. "1-3:" leaves no path and is refused
            // below.
            split_slaves(v, p.slaves, p.path);
            o.profiles.push_back(p);
            return !p.path.empty() || fail(why, "--profile needs a file");
        }
        case kSnapshots:
            o.snapshots = v;
            return true;
        case kSeed:
            // The upper bound is the largest uint32_t, so the cast below loses nothing.
            if (!parse_int(v, 0, 4294967295LL, n)) return fail(why, "bad --seed");
            o.seed = static_cast<uint32_t>(n);
            return true;
        case kDelay:
            if (!parse_int(v, 0, 600000, n)) return fail(why, "bad --delay-ms");
            o.delay_ms = static_cast<int>(n);
            return true;
        case kLate:
            return parse_range(v, o.late_min_ms, o.late_max_ms) ||
                   fail(why, "--late-ms takes MIN or MIN-MAX milliseconds (MIN <= MAX)");
        default: {  // kFault
            FaultRate f;
            if (!parse_fault_rate(v, f))
                return fail(
                    why, "--fault takes [SLAVES:]KIND:RATE (" + fault_names() + "; rate in [0,1])");
            // Whether the slaves named are on the line is not known yet, as --slaves may still
            // follow; parse_options checks it at the end.
            o.faults.push_back(f);
            return true;
        }
    }
}

// One option and its value; false with a reason.
bool take(int key, const std::string& v, Options& o, std::string& why) {
    // Flags are looked up first, so the switch below deals only with options that choose a
    // transport or carry a value.
    for (const auto& f : kFlags)
        if (f.key == key) {
            o.*f.flag = true;
            return true;
        }
    switch (key) {
        case kPty:
        case kLink:
        case kTcp:
        case kRtuTcp:
        case kPort:
            return take_link(key, v, o, why);
        case kBaud:
        case kParity:
        case kSlave:
        case kSlaves:
            return take_line(key, v, o, why);
        case kProfile:
        case kSnapshots:
        case kSeed:
        case kDelay:
        case kLate:
        case kFault:
            return take_meter(key, v, o, why);
        // Reached by a key that has a row in kLong but is neither in kFlags nor listed above.
        default:
            return fail(why, "unknown option");
    }
}
}  // namespace

std::string usage() {
    std::string s = kHead;
    for (const FaultKind& f : kFaultKinds) {
        std::string name = f.name;
        // Pads the name to a column of 12 characters. resize also cuts, so a kind's name has to be
        // shorter than that to appear whole with a gap before its help text.
        name.resize(12, ' ');
        s += "                       " + name + f.help + "\n";
    }
    return s + kTail;
}

std::vector<std::string> option_names() {
    std::vector<std::string> names;
    // Stops at the row without a name that ends kLong. The short form -h is not in that table and
    // so not in the result.
    for (const option* o = kLong; o->name; ++o) names.push_back(std::string("--") + o->name);
    return names;
}

bool parse_rate(const std::string& text, double& rate) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated "in range" test because a NaN, which strtod accepts as "nan", fails
    // both comparisons and is refused; `v < 0 || v > 1` would let it through.
    if (*end != '\0' || !(v >= 0 && v <= 1)) return false;
    rate = v;
    return true;
}

// Takes the text item by item between commas. "5-8,1,6" collects 5, 6, 7, 8, 1, 6 and ends as 1,
// 5, 6, 7, 8. One bad item refuses the whole text and leaves `out` as it was.
bool parse_slaves(const std::string& text, SlaveList& out) {
    SlaveList list;
    size_t at = 0;
    // `<=` gives an empty text, or the end after a trailing comma as in "1,", one more round with
    // an empty item, which parse_int refuses. After a proper last item `at` is size + 1 and the
    // loop ends.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t dash = item.find('-');
        long long lo = 0, hi = 0;
        if (!parse_int(item.substr(0, dash), 1, 247, lo)) return false;
        hi = lo;
        // The first address is the lower bound of the second, so "8-5" is refused while "5-5" is
        // one slave.
        if (dash != std::string::npos && !parse_int(item.substr(dash + 1), lo, 247, hi))
            return false;
        for (long long a = lo; a <= hi; ++a) list.push_back(static_cast<uint8_t>(a));
        at = comma + 1;
    }
    // Ascending and without repeats is what SlaveList promises: profile_of and parse_options
    // search it with binary_search, and seed_of takes its front as the lowest address.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out = list;
    return true;
}

void split_slaves(const std::string& text, SlaveList& slaves, std::string& rest) {
    const size_t colon = text.find(':');
    slaves.clear();
    // Set before the early returns, so that each of them leaves the text whole and the list empty.
    rest = text;
    // Only digits, commas and dashes may stand before the first colon, so a path such as "dir/a:b"
    // is not split.
    if (colon == std::string::npos || colon == 0 || text.find_first_not_of("0123456789,-") < colon)
        return;
    SlaveList list;
    // A prefix that looks like a list but is none, such as "300:" with its address out of range,
    // also stays part of the text.
    if (!parse_slaves(text.substr(0, colon), list)) return;
    slaves = list;
    rest = text.substr(colon + 1);
}

std::string profile_of(const Options& o, uint8_t address) {
    std::string path;
    // Runs on after a match so that the last one wins: with "a.json" and then "2:b.json", slave 2
    // gets b.json and the others a.json.
    for (const ProfileFile& p : o.profiles)
        if (p.slaves.empty() || std::binary_search(p.slaves.begin(), p.slaves.end(), address))
            path = p.path;
    return path;
}

// Counts by address, not by place in the list: with --seed 1 and slaves 1 and 3 the seeds are 1
// and 3. The list must not be empty; it starts as {1}, and parse_slaves never yields an empty one.
// The sum is unsigned and wraps past the largest seed to 0.
uint32_t seed_of(const Options& o, uint8_t address) {
    return o.seed + static_cast<uint32_t>(address - o.slaves.front());
}

bool parse_options(int argc, char** argv, Options& o, std::string& why) {
    optind = 0;  // a fresh scan, also for a second command line
    // Keeps getopt_long from printing its own messages; the reason goes to the caller in `why`.
    opterr = 0;
    int key;
    // The "+" stops the scan at the first word that is no option instead of moving it to the end,
    // and the ":" makes a missing value come back as ':' rather than '?'.
    while ((key = getopt_long(argc, argv, "+:h", kLong, nullptr)) != -1) {
        // optind is already past the word just read, so the word to name in a message is the one
        // before it.
        const std::string arg = argv[optind - 1] ? argv[optind - 1] : "";
        if (key == '?') return fail(why, "unknown option " + arg);
        if (key == ':') return fail(why, arg + " needs a value");
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        if (!take(key, optarg ? optarg : "", o, why)) return false;
    }
    // The scan ended before the last word, so a word that belongs to no option is left over.
    if (optind < argc) return fail(why, std::string("unexpected argument ") + argv[optind]);
    if (!o.link.empty() && o.transport != Transport::Pty)
        return fail(why, "--link names the pseudo-terminal: not with --port, --tcp or --rtu-tcp");
    // Runs on the final list of slaves, so "--fault 5:KIND:0.1 --slaves 1-8" is accepted in either
    // order. A fault without a list has nothing to check.
    for (const FaultRate& f : o.faults)
        for (uint8_t a : f.slaves)
            if (!std::binary_search(o.slaves.begin(), o.slaves.end(), a))
                return fail(
                    why, "--fault names slave " + std::to_string(a) + ", which is not on the line");
    return true;
}

}  // namespace kovrin::sim
