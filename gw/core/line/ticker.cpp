/*
 * Calls the function on the ticker's own thread, first one period after construction, and lets go
 * of the lock meanwhile so that the destructor can set the stop flag.
 */
#include "gw/core/line/ticker.h"

namespace kovrin::gw {

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> fn)
    : thread_([this, period, fn = std::move(fn)] {
          std::unique_lock<std::mutex> lock(mutex_);
          auto next = std::chrono::steady_clock::now() + period;
          while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
              lock.unlock();
              fn();
              lock.lock();
              // Counted from the last due time, so a slow call does not shift later ticks.
              next += period;
          }
      }) {}

Ticker::~Ticker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

}  // namespace kovrin::gw
