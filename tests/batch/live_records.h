// Records as a meter on the simulator's live profile gives them, one cycle a
// second: the 51 register words in poll order (little-endian) between the
// device number and the cycle's local time, 113 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "batch/batch_codec.h"

namespace kovrin::batch {

// `count` consecutive cycles of one meter, from seq `first_seq`.
Batch live_batch(uint32_t device_id, size_t count, int64_t first_seq = 1);

}  // namespace kovrin::batch
