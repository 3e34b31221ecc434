/*
 * Runs the simulator on a pseudo-terminal and exchanges lines with it. The constructor throws
 * unless the first line of output starts with "pty: ". Later replies come over the same output,
 * which command() reads up to an outcome and stop() reads to its end.
 */
#include "gw/core/sim_process.h"

#include <signal.h>

#include <stdexcept>

#include "gw/core/plugin_loader.h"

std::string default_sim_path() { return program_dir() + "/kovrin-sim"; }

SimProcess::SimProcess(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{path, "--pty"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<ChildProcess>(argv);
    const auto first = child_->read_line(5000);
    const std::string prefix = "pty: ";
    if (!first || first->compare(0, prefix.size(), prefix) != 0)
        throw std::runtime_error("simulator " + path + " gave no pseudo-terminal" +
                                 (first ? ": " + *first : std::string()));
    // "pty: /dev/pts/3" leaves "/dev/pts/3".
    port_ = first->substr(prefix.size());
}

bool SimProcess::command(const std::string& line) {
    if (!child_->write_line(line)) return false;
    // Lines other than "ok" and "error:..." are skipped, each with a new wait of 5000.
    for (;;) {
        const auto reply = child_->read_line(5000);
        if (!reply) return false;
        if (*reply == "ok") return true;
        if (reply->compare(0, 6, "error:") == 0) return false;
    }
}

std::string SimProcess::stop() {
    child_->close_input();
    std::string last;
    if (!child_->wait(2000)) {
        // Only a child that did not end on the closed input gets the signal.
        child_->signal(SIGTERM);
        child_->wait(2000);
    }
    while (auto line = child_->read_line(200)) last = *line;
    return last;
}
