/*
 * Passes frames to one optional process-wide hook, called under hook_mutex, so the hook must not
 * call set_frame_trace or trace_frame itself.
 */
#include "framework/trace.h"

#include <atomic>
#include <mutex>

namespace kovrin::framework {

namespace {
std::mutex hook_mutex;
FrameTrace hook;
std::atomic<bool> tracing{false};
}  // namespace

void set_frame_trace(FrameTrace h) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = std::move(h);
    tracing = static_cast<bool>(hook);
}

void trace_frame(const std::string& endpoint, bool sent, const uint8_t* bytes, size_t size) {
    // The flag spares the lock while no hook is set.
    if (!tracing || size == 0) return;
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(hook_mutex);
    if (hook) hook(TracedFrame{endpoint, sent, bytes, size, at});
}

}  // namespace kovrin::framework
