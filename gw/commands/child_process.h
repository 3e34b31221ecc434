// A program started with pipes on its standard input and output.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kovrin::gw {

class ChildProcess {
public:
    // Starts `argv[0]` (a path); standard error is inherited, or appended
    // to the file `error_path` names. Standard input is a pipe, or the file
    // `input_path` names.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& error_path = {},
                          const std::string& input_path = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its output without the line end; nothing on time-out
    // or end of output.
    std::optional<std::string> read_line(int timeout_ms);
    bool write_line(const std::string& line);
    void close_input();
    void signal(int sig);
    // Exit status (or 128 + signal); nothing when still running after the wait.
    std::optional<int> wait(int timeout_ms);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

}  // namespace kovrin::gw
