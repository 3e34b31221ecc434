// A kovrin-sim process for the length of a test, on a pseudo-terminal of its
// own unless the arguments name another link (--tcp, --rtu-tcp). Commands go
// to its standard input, a pipe; closing that ends it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class SimProcess {
public:
    // `input`: a file for standard input instead of the pipe of commands;
    // such a simulator is stopped with SIGTERM.
    explicit SimProcess(const std::vector<std::string>& args = {}, const std::string& input = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Where the master finds it: the first line it printed, "KIND: WHERE".
    const std::string& kind() const { return kind_; }  // "pty", "tcp" or "rtu+tcp"
    const std::string& pty() const { return where_; }
    const std::string& where() const { return where_; }
    // The line after the first one, when it says more ("link: PATH").
    std::string read_line(int timeout_ms);
    // Sends one command and returns the simulator's answer line.
    std::string command(const std::string& line);
    // Ends the simulator and returns its last line ("served: ...").
    std::string stop();
    // The exit status after stop(); -1 when it had to be killed.
    int status() const { return status_; }
    bool running();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = -1;
    std::string kind_, where_, buffer_;
};

// Runs kovrin-sim with `args` and an empty input to its end; its exit status
// and standard error.
int run_sim(const std::vector<std::string>& args, std::string& errors);

// Starts kovrin-sim (on a pseudo-terminal) as a shell's `&` does: in a
// process group of its own in the background of the terminal `tty`, which is
// the controlling terminal of a new session. Its standard output goes to
// `out`. Returns its pid; `leader`, the session's leader, waits for it and
// exits with its status.
pid_t start_in_background(const std::string& tty, int out, pid_t& leader);

// Writes a profile file holding `registers` and returns its path.
std::string write_profile(const std::vector<std::pair<int, int>>& registers);
