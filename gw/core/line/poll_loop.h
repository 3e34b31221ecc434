// Polls every meter at the configured interval: the meters of one serial
// line one after another, separate lines in parallel.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovrin::gw {

class Gateway;
class Wakeup;

// Polls until every meter has completed `cycles` cycles (0: no limit) or
// `stop` is set. True when the cycle target was reached. Once `leave` is
// set the rounds end too, but a cycle under way is not broken off: it
// completes and settles as at a stop.
bool poll_meters(Gateway& gw, uint64_t cycles, const std::atomic<bool>& stop,
                 const Wakeup* leave = nullptr);

}  // namespace kovrin::gw
