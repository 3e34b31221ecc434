#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/line_transport.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/core/process/stop_signal.h"

namespace kovrin::gw {

using namespace framework;

namespace {
const char kUsage[] =
    "usage: kovrin-gw scan --port P [--slaves A-B] [--baud N] [--parity N|E|O]\n"
    "                      [--timeout-ms N]\n"
    "\n"
    "Asks every slave address in A-B (default 1-247) on the line for the meter's\n"
    "first register block and lists those that answer. Progress goes to standard\n"
    "error; exit status 0 when a slave answered, 1 when none did.\n"
    "\n"
    "  --port P        a serial device, tcp://host:port or rtu+tcp://host:port\n"
    "  --slaves A-B    the addresses to try, or one address (default 1-247)\n"
    "  --baud N        the line's speed (default 9600)\n"
    "  --parity N|E|O  the line's parity (default N)\n"
    "  --timeout-ms N  how long each address is given to answer (default 200)\n";

constexpr int kFirstBlock = 2, kFirstBlockWords = 4;

void parse_slaves(const std::string& text, int& first, int& last) {
    const auto number = [&](const std::string& s) {
        if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("--slaves must be A-B or one address, each in 1..247");
        return std::stoi(s);
    };
    const size_t dash = text.find('-');
    first = number(text.substr(0, dash));
    last = dash == std::string::npos ? first : number(text.substr(dash + 1));
    if (first < 1 || last > 247 || first > last)
        throw UsageError("--slaves must be A-B or one address, each in 1..247");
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
        LineSettings s;
        s.port = opt.get("port");
        s.serial.baud = static_cast<int>(opt.number("baud", 9600, 1, 4000000));
        if (!serial_speed_supported(s.serial.baud))
            throw UsageError("--baud is not a speed a serial line runs at");
        const std::string parity = opt.get("parity", "N");
        if (parity != "N" && parity != "E" && parity != "O")
            throw UsageError("--parity must be N, E or O");
        s.serial.parity = parity[0];
        const long long timeout = opt.number("timeout-ms", 200, 1, 60000);
        if (timeout < 1 || timeout > 60000) throw UsageError("--timeout-ms must be in 1..60000");
        s.response_timeout_ms = static_cast<int>(timeout);

        FILE* out = take_data_stream();
        const auto& stop = install_stop_signals();
        const bool tty = isatty(2);
        std::vector<int> found;
        for (int slave = first; slave <= last && !stop; ++slave) {
            std::fprintf(stderr, "%sscan %s: slave %d of %d-%d, %zu found%s", tty ? "\r" : "",
                         s.port.c_str(), slave, first, last, found.size(), tty ? "" : "\n");
            s.slave = slave;
            std::string why;
            auto bus = make_line_transport(s, why);
            if (!bus) throw UsageError("--port: " + why);
            const ModbusReply r = bus->read_registers(kFirstBlock, kFirstBlockWords);
            if (r.kind == ModbusReply::Ok) {
                found.push_back(slave);
                put_data_line(out, "slave " + std::to_string(slave) + " answers");
                finish_data(out, "the slaves found");
            } else if (r.error_kind == ErrorKind::Port) {
                std::fprintf(stderr, "%skovrin-gw: %s\n", tty ? "\n" : "", r.error.c_str());
                return int(kExitFailed);
            }
        }
        std::fprintf(stderr, "%sscan %s: %zu of %d addresses answered\n", tty ? "\n" : "",
                     s.port.c_str(), found.size(), last - first + 1);
        return int(found.empty() ? kExitFailed : kExitOk);
    });
}

}  // namespace kovrin::gw
