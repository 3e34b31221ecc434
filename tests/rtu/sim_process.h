// A kovrin-sim process on a pseudo-terminal of its own, for the length of
// a test. Commands go to its standard input; closing that ends it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& pty() const { return pty_; }
    // Sends one command and returns the simulator's answer line.
    std::string command(const std::string& line);
    // Ends the simulator and returns its last line ("served: ...").
    std::string stop();

private:
    std::string read_line(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string pty_, buffer_;
};

// Writes a profile file holding `registers` and returns its path.
std::string write_profile(const std::vector<std::pair<int, int>>& registers);
