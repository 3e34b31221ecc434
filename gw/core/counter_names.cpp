/*
 * Gives the line's counters their names and builds the one-line summary from them. counters_text
 * walks counter_totals in its fixed order and hangs whatever error_kinds returns behind the errors
 * entry.
 */
#include "gw/core/counter_names.h"

#include <string>

std::vector<NamedCount> counter_totals(const ModbusCounters& c) {
    return {{"requests", c.requests},
            {"replies", c.replies},
            {"errors", c.errors},
            {"silent", c.silent}};
}

std::vector<NamedCount> error_kinds(const ModbusCounters&) { return {}; }

// "12 requests, 12 replies, 1 errors (timeout 1, crc 0, ...), 0 silent"
std::string counters_text(const ModbusCounters& c) {
    std::string out;
    for (const auto& n : counter_totals(c)) {
        if (!out.empty()) out += ", ";
        out += std::to_string(n.value) + " " + n.name;
        // Compared as a string, since == on two const char* would compare addresses.
        if (std::string(n.name) != "errors") continue;
        std::string kinds;
        for (const auto& k : error_kinds(c))
            kinds +=
                (kinds.empty() ? "" : ", ") + std::string(k.name) + " " + std::to_string(k.value);
        // With no kinds the parentheses go too: "1 errors, 0 silent".
        if (!kinds.empty()) out += " (" + kinds + ")";
    }
    return out;
}
