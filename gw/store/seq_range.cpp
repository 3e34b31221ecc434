/*
 * Checks requested ranges of sequence numbers and words what the history lacks of them.
 */
#include "gw/store/seq_range.h"

namespace kovrin::gw {

bool parse_seq_number(const std::string& text, int64_t& out) {
    // Eighteen digits stay below 10^18, so v cannot overflow int64_t.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::string seq_range_fault(int64_t from, int64_t to, int64_t max) {
    if (from < 1) return "sequence numbers start at 1";
    if (from > to) return std::to_string(from) + " is past " + std::to_string(to);
    // Both ends count: 1 to 100000 differs by 99999 and passes a max of 100000.
    if (to - from >= max)
        return std::to_string(to - from + 1) + " records, more than " + std::to_string(max);
    return "";
}

std::vector<std::string> seq_range_missing(int64_t from, int64_t to, const SeqHeld& held) {
    std::vector<std::string> out;
    // With no row held and newest 41, lowest becomes 42: from 40 gives "pruned below 42".
    const int64_t lowest = held.lowest > 0 ? held.lowest : held.newest + 1;
    if (from < lowest) out.push_back("pruned below " + std::to_string(lowest));
    if (to > held.newest) out.push_back("not yet stored past " + std::to_string(held.newest));
    return out;
}

}  // namespace kovrin::gw
