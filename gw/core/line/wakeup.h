// A flag that a poll() can wait for: set once, from any thread.
#pragma once

#include <atomic>

namespace kovrin::gw {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void set();
    bool is_set() const { return set_; }
    // Readable once set; -1 when no descriptor could be made (the flag
    // still works for those who look at it).
    int fd() const { return fd_; }

private:
    std::atomic<bool> set_{false};
    int fd_ = -1;
};

}  // namespace kovrin::gw
