/*
 * Starts the simulator and talks to it in lines of text. The constructor takes the link from the
 * child's first line of output and throws if none of the known prefixes fits. command() and stop()
 * go on reading that same output, so a line one of them reads is gone for the other. stop() comes
 * last, because it closes the input command() writes to.
 */
#include "gw/core/process/sim_process.h"

#include <signal.h>

#include <stdexcept>

#include "gw/core/plugin/plugin_loader.h"

namespace kovrin::gw {

std::string default_sim_path() { return program_dir() + "/kovrin-sim"; }

SimProcess::SimProcess(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{path, "--pty"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<ChildProcess>(argv);
    // The first line names the link: "pty: /dev/pts/N", "tcp: HOST:PORT" or
    // "rtu+tcp: HOST:PORT"; the port is what a meter's "port" says.
    const auto first = child_->read_line(5000);
    const struct {
        const char* prefix;
        const char* scheme;
    } links[] = {{"pty: ", ""}, {"tcp: ", "tcp://"}, {"rtu+tcp: ", "rtu+tcp://"}};
    for (const auto& l : links) {
        const std::string prefix = l.prefix;
        if (first && first->compare(0, prefix.size(), prefix) == 0) {
            port_ = l.scheme + first->substr(prefix.size());
            return;
        }
    }
    throw std::runtime_error("simulator " + path + " gave no link" +
                             (first ? ": " + *first : std::string()));
}

bool SimProcess::command(const std::string& line) {
    if (!child_->write_line(line)) return false;
    // Lines that are neither outcome are passed over, and the wait of 5000 starts afresh for each
    // line.
    for (;;) {
        const auto reply = child_->read_line(5000);
        if (!reply) return false;
        if (*reply == "ok") return true;
        if (reply->compare(0, 6, "error:") == 0) return false;
    }
}

std::string SimProcess::stop() {
    child_->close_input();
    // Stays empty when the child left no unread line.
    std::string last;
    if (!child_->wait(2000)) {
        child_->signal(SIGTERM);
        child_->wait(2000);
    }
    while (auto line = child_->read_line(200)) last = *line;
    return last;
}

}  // namespace kovrin::gw
