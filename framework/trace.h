// A hook told of every frame a line sends or receives (a frame trace).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kovrin::framework {

struct TracedFrame {
    const std::string& endpoint;  // the port as configured
    bool sent;                    // false: bytes received
    const uint8_t* bytes;
    size_t size;
    std::chrono::steady_clock::time_point at;
};

using FrameTrace = std::function<void(const TracedFrame&)>;

// Replaces the hook (an empty function switches tracing off). Calls come
// from the line threads, one at a time.
void set_frame_trace(FrameTrace hook);
void trace_frame(const std::string& endpoint, bool sent, const uint8_t* bytes, size_t size);

}  // namespace kovrin::framework
