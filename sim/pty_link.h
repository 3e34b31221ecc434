// A fixed path for the pseudo-terminal: a symbolic link to it for as long as
// the simulator runs, so that a configuration can name the meter's port.
#pragma once

#include <string>

namespace sim {

class PtyLink {
public:
    PtyLink() = default;
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Makes `path` a link to `pty`. A link to a pseudo-terminal left behind
    // by an earlier run is replaced; anything else at `path` is refused.
    bool make(const std::string& path, const std::string& pty, std::string& why);
    // Removes the link if it still leads to our terminal.
    void remove();

private:
    std::string path_, pty_;
};

}  // namespace sim
