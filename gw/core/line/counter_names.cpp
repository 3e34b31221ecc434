/*
 * Pairs the exchange counters with fixed names; counters_text() joins the totals into one line and
 * puts the kinds that occurred behind the errors.
 */
#include "gw/core/line/counter_names.h"

#include <string>

namespace kovrin::gw {

std::vector<NamedCount> counter_totals(const ModbusCounters& c) {
    return {{"requests", c.requests},
            {"replies", c.replies},
            {"errors", c.errors},
            {"silent", c.silent},
            {"retries", c.retries}};
}

std::vector<NamedCount> error_kinds(const ModbusCounters& c) {
    std::vector<NamedCount> out;
    // Kinds with a zero count are listed too; counters_text() leaves them out.
    for (const auto& k : kErrorKindNames) out.push_back({k.name, c.by_kind[index_of(k.kind)]});
    return out;
}

// "12 requests, 12 replies, 1 errors (timeout 1), 0 silent, 0 retries"
std::string counters_text(const ModbusCounters& c) {
    std::string out;
    for (const auto& n : counter_totals(c)) {
        if (!out.empty()) out += ", ";
        out += std::to_string(n.value) + " " + n.name;
        // Compared as strings, since == on two char pointers would compare addresses. Only the
        // errors go on to the kinds.
        if (std::string(n.name) != "errors") continue;
        std::string kinds;
        for (const auto& k : error_kinds(c))
            if (k.value)
                kinds += (kinds.empty() ? "" : ", ") + std::string(k.name) + " " +
                         std::to_string(k.value);
        if (!kinds.empty()) out += " (" + kinds + ")";
    }
    return out;
}

}  // namespace kovrin::gw
