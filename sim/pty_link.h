// A fixed path for the pseudo-terminal: a symbolic link to it for as long as
// the simulator runs, so that a configuration can name the meter's port.
#pragma once

#include <string>

namespace kovrin::sim {

class PtyLink {
public:
    PtyLink() = default;
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Makes `path` a link to `pty`. A link to a pseudo-terminal that is gone
    // (left by a run that was killed) is replaced; anything else at `path`,
    // a link to a terminal in use among them, is refused.
    bool make(const std::string& path, const std::string& pty, std::string& why);
    // Removes the link if it still leads to our terminal.
    void remove();

private:
    std::string path_, pty_;
};

}  // namespace kovrin::sim
