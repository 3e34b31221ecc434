#include "sim/commands.h"

#include <sstream>

#include "sim/options.h"

namespace sim {
namespace {
bool on_off(const std::string& word, bool& out) {
    if (word != "on" && word != "off") return false;
    out = word == "on";
    return true;
}
}  // namespace

std::string run_command(const std::string& line, Meter& meter, Slave& slave, FaultPlan& faults) {
    std::istringstream in(line);
    std::string cmd, a, b, extra;
    in >> cmd >> a >> b >> extra;
    if (!extra.empty()) return "error: too many words";
    if (cmd == "set") {
        long reg = -1, value = -1;
        try {
            size_t ra = 0, rb = 0;
            reg = std::stol(a, &ra);
            value = std::stol(b, &rb);
            if (ra != a.size() || rb != b.size()) reg = -1;
        } catch (const std::exception&) {
            reg = -1;
        }
        if (reg < 0 || reg > 65535 || value < 0 || value > 65535)
            return "error: set takes REG VALUE (0..65535 each)";
        meter.pin(static_cast<uint16_t>(reg), static_cast<uint16_t>(value));
        return "ok";
    }
    if (cmd == "fault") {
        Fault kind;
        double rate = 0;
        if (!parse_fault(a, kind) || !parse_rate(b, rate))
            return "error: fault takes KIND RATE (rate in [0,1])";
        faults.set_rate(kind, rate);
        return "ok";
    }
    if (cmd == "silent" || cmd == "refuse") {
        bool on = false;
        if (!b.empty() || !on_off(a, on)) return "error: " + cmd + " takes on or off";
        (cmd == "silent" ? slave.silent : slave.refuse) = on;
        return "ok";
    }
    return "error: unknown command \"" + cmd + "\"";
}

}  // namespace sim
