// The acquisition cycle: six register blocks read in this order, each
// copied unconverted to its place in the record.
#pragma once

#include <cstddef>

#include "meter/kovrin_data.h"

struct PollBlock {
    int step;       // step while the block's reply is awaited
    int first;      // first register
    int count;      // registers
    size_t offset;  // where the block lands in the record
};

inline constexpr PollBlock kPollBlocks[] = {
    {11, 2, 4, offsetof(Kovrin_Data_t, pt)},         {12, 4096, 13, offsetof(Kovrin_Data_t, ua)},
    {13, 4109, 16, offsetof(Kovrin_Data_t, pa)},     {14, 4125, 1, offsetof(Kovrin_Data_t, freq)},
    {15, 4131, 1, offsetof(Kovrin_Data_t, angle_a)}, {16, 8192, 16, offsetof(Kovrin_Data_t, ep_a)},
};
inline constexpr int kPollBlockCount = sizeof(kPollBlocks) / sizeof(kPollBlocks[0]);
