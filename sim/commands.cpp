/*
 * Parses one text command and applies it to the chosen slaves. run_command() splits off the slave
 * list and resolves it, then run_on() checks all the words before it changes the first slave, so a
 * command that is refused changes nothing.
 */
#include "sim/commands.h"

#include <algorithm>
#include <sstream>

#include "sim/options.h"

namespace kovrin::sim {
namespace {
bool on_off(const std::string& word, bool& out) {
    if (word != "on" && word != "off") return false;
    out = word == "on";
    return true;
}

// The command for the slaves in `to`.
std::string run_on(const std::string& line, const std::vector<Slave*>& to) {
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
            // Trailing characters count as an error: "12x" parses as 12 but stops at 2 of 3
            // characters. A missing or oversized number makes stol throw, and both ways end in the
            // one message below.
            if (ra != a.size() || rb != b.size()) reg = -1;
        } catch (const std::exception&) {
            reg = -1;
        }
        if (reg < 0 || reg > 65535 || value < 0 || value > 65535)
            return "error: set takes REG VALUE (0..65535 each)";
        for (Slave* s : to)
            s->meter().pin(static_cast<uint16_t>(reg), static_cast<uint16_t>(value));
        return "ok";
    }
    if (cmd == "fault") {
        Fault kind;
        double rate = 0;
        if (!parse_fault(a, kind) || !parse_rate(b, rate))
            return "error: fault takes KIND RATE (rate in [0,1])";
        for (Slave* s : to) s->fault_plan().set_rate(kind, rate);
        return "ok";
    }
    if (cmd == "silent" || cmd == "refuse") {
        bool on = false;
        if (!b.empty() || !on_off(a, on)) return "error: " + cmd + " takes on or off";
        for (Slave* s : to) (cmd == "silent" ? s->silent : s->refuse) = on;
        return "ok";
    }
    return "error: unknown command \"" + cmd + "\"";
}
}  // namespace

std::string run_command(const std::string& line, Bus& bus) {
    const size_t start = line.find_first_not_of(" \t");
    const std::string text = start == std::string::npos ? "" : line.substr(start);
    SlaveList named;
    std::string rest;
    split_slaves(text, named, rest);
    if (named.empty()) {
        // Only list characters before the first colon mean a list was intended: "300:silent on" is
        // told about the list, not about an unknown command.
        if (text.find(':') != std::string::npos &&
            text.find_first_not_of("0123456789,-") == text.find(':'))
            return "error: a list of slaves in 1..247 goes before the colon";
        return run_on(text, bus.slaves());
    }
    // All addresses are looked up before the command runs, so one unknown address leaves the
    // others untouched.
    std::vector<Slave*> to;
    for (uint8_t a : named) {
        Slave* s = bus.find(a);
        if (!s) return "error: no slave " + std::to_string(a) + " on the line";
        to.push_back(s);
    }
    return run_on(rest, to);
}

}  // namespace kovrin::sim
