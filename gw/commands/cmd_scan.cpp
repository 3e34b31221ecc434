/*
 * Looks for meters on a line by asking each slave address for a small register block, and lists
 * those that answer. The options become an address range and a list of speed and parity pairs; a
 * serial port is first tested for a holder, then scan_at makes one pass over the addresses for
 * each pair. The passes share the list of slaves found, which keeps an address from being asked
 * again and decides the exit status. A stop signal ends the sweep between addresses, and what was
 * found by then still counts.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/endpoint.h"
#include "framework/line_transport.h"
#include "framework/port_lock.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/core/process/stop_signal.h"

namespace kovrin::gw {

using namespace framework;

namespace {
const char kUsage[] =
    "usage: kovrin-gw scan --port P [--slaves A-B] [--baud N[,N...]]\n"
    "                      [--parity N|E|O[,...]] [--timeout-ms N]\n"
    "\n"
    "Asks every slave address in A-B (default 1-247) on the line for the meter's\n"
    "first register block and lists those that answer, each with the settings it\n"
    "answered at (\"slave 3 answers at 19200 baud 8E1\"). With several speeds or\n"
    "parities it sweeps them all, each speed with each parity; a slave found is\n"
    "not asked again. Progress goes to standard error; exit status 0 when a slave\n"
    "answered, 1 when none did or the port is held by a runner (the scan needs\n"
    "the line to itself).\n"
    "\n"
    "  --port P            a serial device, tcp://host:port or rtu+tcp://host:port\n"
    "  --slaves A-B        the addresses to try, or one address (default 1-247)\n"
    "  --baud N[,N...]     the line's speeds to try (default 9600)\n"
    "  --parity P[,P...]   the parities to try, each N, E or O (default N)\n"
    "  --timeout-ms N      how long each address is given to answer (default 200)\n";

// Four registers from register 2, so 2 to 5, are asked of each address.
constexpr int kFirstBlock = 2, kFirstBlockWords = 4;

// "7" gives 7 to 7 and "3-10" gives 3 to 10; "-5" and "1-2-3" are refused, as a part is empty or
// holds a dash. The outputs are written before the last check, so they are valid only when this
// returns.
void parse_slaves(const std::string& text, int& first, int& last) {
    const auto number = [&](const std::string& s) {
        // Checked ahead of stoi, which would take a sign or leading blanks, ignore trailing text
        // and throw its own exceptions on empty or huge input.
        if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("--slaves must be A-B or one address, each in 1..247");
        return std::stoi(s);
    };
    const size_t dash = text.find('-');
    first = number(text.substr(0, dash));
    last = dash == std::string::npos ? first : number(text.substr(dash + 1));
    // Three digits still allow 0 and 999, which are stopped here; with the order checked too, both
    // ends lie in 1..247.
    if (first < 1 || last > 247 || first > last)
        throw UsageError("--slaves must be A-B or one address, each in 1..247");
}

// Empty parts are kept, so "N,,E" gives three and the parity check refuses the middle one. There
// is at least one part even for empty text, so a sweep is never empty.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        // Without a further comma the length is larger than what remains, and substr then takes
        // the rest.
        out.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

// Each speed with each parity, in the order given.
std::vector<SerialSettings> sweep_of(const Options& opt) {
    std::vector<int> bauds;
    for (const std::string& b : split(opt.get("baud", "9600"))) {
        long long n = 0;
        // The range check comes first so that the cast to int loses nothing.
        if (!parse_integer(b, 1, 4000000, n) || !serial_speed_supported(static_cast<int>(n)))
            throw UsageError("--baud: " + b + " is not a speed a serial line runs at");
        bauds.push_back(static_cast<int>(n));
    }
    std::vector<char> parities;
    for (const std::string& p : split(opt.get("parity", "N"))) {
        if (p != "N" && p != "E" && p != "O") throw UsageError("--parity must be N, E or O");
        parities.push_back(p[0]);
    }
    std::vector<SerialSettings> out;
    for (int baud : bauds)
        for (char parity : parities) {
            // Speed is the outer loop: 9600,19200 with N,E gives 9600 N, 9600 E, 19200 N, 19200 E.
            // Data and stop bits stay as SerialSettings has them.
            SerialSettings s;
            s.baud = baud;
            s.parity = parity;
            out.push_back(s);
        }
    return out;
}

// The parity is a char added to a string, so it appears as its letter: "19200 baud 8E1".
std::string settings_text(const SerialSettings& s) {
    return std::to_string(s.baud) + " baud " + std::to_string(s.data_bits) + s.parity +
           std::to_string(s.stop_bits);
}

// A serial port a runner holds is refused at once, naming the holder.
void refuse_if_held(const std::string& port) {
    if (is_network_port(port)) return;
    std::string why;
    // The lock is taken only as a test and closed again, since the scan opens the port itself.
    const int fd = lock_port(port, why);
    if (fd >= 0) {
        close(fd);
        return;
    }
    // A held port is known only by this wording from lock_port; if it changed, a held port would
    // pass here.
    if (why.find(" is in use") == std::string::npos) return;  // the scan says why
    const pid_t pid = port_holder(port);
    std::string name;
    // When the holder's name cannot be read, `name` stays empty and the message says "another
    // program".
    if (pid > 0) std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    const std::string holder = (name.empty() ? std::string("another program") : name) +
                               (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
    throw std::runtime_error(
        "port " + port + " is held by " + holder +
        ": a scan needs the line to itself. 'kovrin-gw status --config FILE' shows the "
        "runner's meters; to scan, stop the runner (systemctl stop kovrin-gw), scan, and "
        "start it again");
}

struct Found {
    int slave;
    SerialSettings at;
};

// One pass over the addresses at `line`'s settings; false when the port
// itself failed (said on standard error).
bool scan_at(LineSettings line, int first, int last, std::vector<Found>& found, FILE* out,
             const std::atomic<bool>& stop) {
    // On a terminal the progress rewrites one line with a carriage return; elsewhere each address
    // gets a line of its own.
    const bool tty = isatty(2);
    const std::string at = is_network_port(line.port) ? std::string() : settings_text(line.serial);
    for (int slave = first; slave <= last && !stop; ++slave) {
        if (std::any_of(found.begin(), found.end(),
                        [&](const Found& f) { return f.slave == slave; }))
            continue;
        std::fprintf(stderr, "%sscan %s%s: slave %d of %d-%d, %zu found%s", tty ? "\r" : "",
                     line.port.c_str(), at.empty() ? "" : (" at " + at).c_str(), slave, first, last,
                     found.size(), tty ? "" : "\n");
        line.slave = slave;
        std::string why;
        // The slave address is part of the settings, so each address gets a new transport. `line`
        // is a copy, and the caller's settings stay as they were.
        auto bus = make_line_transport(line, why);
        if (!bus) throw UsageError("--port: " + why);
        const ModbusReply r = bus->read_registers(kFirstBlock, kFirstBlockWords);
        if (r.kind == ModbusReply::Ok) {
            found.push_back({slave, line.serial});
            put_data_line(out, "slave " + std::to_string(slave) + " answers" +
                                   (at.empty() ? "" : " at " + at));
            // Done for each slave found and not once at the end, as the addresses still to come
            // may each take a whole timeout.
            finish_data(out, "the slaves found");
        } else if (r.error_kind == ErrorKind::Port) {
            // Other errors only mean that this address gave no usable answer, and the pass goes
            // on; a port error ends it. On a terminal the unfinished progress line is closed
            // first.
            std::fprintf(stderr, "%skovrin-gw: %s\n", tty ? "\n" : "", r.error.c_str());
            return false;
        }
    }
    if (tty) std::fputc('\n', stderr);
    return true;
}
}  // namespace

int scan_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"port", "slaves", "baud", "parity", "timeout-ms"}, {});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("port")) throw UsageError("--port is required");
        int first = 1, last = 247;
        if (opt.has("slaves")) parse_slaves(opt.get("slaves"), first, last);
        // Parsed for a network port too, so a bad --baud or --parity is refused there although
        // neither is used.
        const std::vector<SerialSettings> sweep = sweep_of(opt);
        const long long timeout = opt.number("timeout-ms", 200, 1, 60000);
        LineSettings line;
        line.port = opt.get("port");
        line.response_timeout_ms = static_cast<int>(timeout);
        refuse_if_held(line.port);

        FILE* out = take_data_stream();
        const auto& stop = install_stop_signals();
        std::vector<Found> found;
        // Speed and parity are a serial line's: a network port is scanned once.
        const size_t passes = is_network_port(line.port) ? 1 : sweep.size();
        for (size_t i = 0; i < passes && !stop; ++i) {
            line.serial = sweep[i];
            // A port failure gives kExitFailed even when slaves were already found and listed.
            if (!scan_at(line, first, last, found, out, stop)) return int(kExitFailed);
        }
        // Counts the addresses of the range, not the requests sent: 1-247 gives 247 however many
        // passes were made.
        std::fprintf(stderr, "scan %s: %zu of %d addresses answered\n", line.port.c_str(),
                     found.size(), last - first + 1);
        return int(found.empty() ? kExitFailed : kExitOk);
    });
}

}  // namespace kovrin::gw
