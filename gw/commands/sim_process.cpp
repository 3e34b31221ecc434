/*
 * Runs the simulator as a child process and talks to it line by line. The constructor waits for
 * the line that names the link and derives the port from it. After that a command is written and
 * the next line read as its answer, and stop() ends the child and drains its output.
 */
#include "gw/commands/sim_process.h"

#include <signal.h>

#include <stdexcept>

namespace kovrin::gw {

namespace {
// The kinds of link its first line names, and the scheme a meter's "port"
// gives each.
const struct {
    const char* kind;
    const char* scheme;
} kLinks[] = {{"pty", ""}, {"port", ""}, {"tcp", "tcp://"}, {"rtu+tcp", "rtu+tcp://"}};
}  // namespace

SimProcess::SimProcess(const std::string& path, const std::vector<std::string>& args,
                       const std::string& input)
    : piped_(input.empty()) {
    std::vector<std::string> argv{path, "--pty"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<ChildProcess>(argv, std::string(), input);
    const std::string first = read_line(5000);
    const size_t colon = first.find(": ");
    if (colon != std::string::npos) {
        kind_ = first.substr(0, colon);
        where_ = first.substr(colon + 2);
        for (const auto& l : kLinks)
            if (kind_ == l.kind) {
                port_ = l.scheme + where_;
                return;
            }
    }
    // The destructor does not run when a constructor throws, so the child is ended here.
    stop();
    throw std::runtime_error("simulator " + path + " gave no link" +
                             (first.empty() ? std::string() : ": " + first));
}

SimProcess::~SimProcess() {
    if (running()) stop();
}

std::string SimProcess::read_line(int timeout_ms) {
    return child_->read_line(timeout_ms).value_or(std::string());
}

std::string SimProcess::command(const std::string& line) {
    if (!child_->write_line(line)) return {};
    return read_line(5000);
}

std::string SimProcess::stop() {
    // The end of its commands ends the simulator; one reading a file is told.
    if (piped_)
        child_->close_input();
    else
        child_->signal(SIGTERM);
    std::string last;
    // Output is read before the wait, as a child blocked on a full pipe could not exit. The 5
    // seconds count anew for each line.
    while (const auto line = child_->read_line(5000))
        if (!line->empty()) last = *line;
    if (!child_->wait(2000)) {
        child_->signal(SIGTERM);
        if (!child_->wait(2000)) child_->signal(SIGKILL);
        child_->wait(2000);
    }
    return last;
}

}  // namespace kovrin::gw
