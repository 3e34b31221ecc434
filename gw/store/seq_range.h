// A range of one meter's sequence numbers, as the history command, the API
// and a resend ask for it, and what of it the history holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::gw {

// The most records one range may ask for.
constexpr int64_t kMaxSeqRange = 100000;

// What a meter's history holds: its lowest and newest sequence numbers
// (lowest 0: no row held; newest 0: none ever stored).
struct SeqHeld {
    int64_t lowest = 0;
    int64_t newest = 0;
};

// A sequence number as decimal digits alone; false for anything else.
bool parse_seq_number(const std::string& text, int64_t& out);
// Why [from, to] cannot be asked for (empty: it can): numbers start at 1,
// from not past to, at most `max` records.
std::string seq_range_fault(int64_t from, int64_t to, int64_t max);
// The parts of [from, to] not held: "pruned below K" (K the lowest seq
// still held, or the next to come when none is) and "not yet stored past N".
std::vector<std::string> seq_range_missing(int64_t from, int64_t to, const SeqHeld& held);

}  // namespace kovrin::gw
