/*
 * Runs another program and talks to it in lines over two pipes. The constructor forks and keeps
 * the parent's ends; read_line() collects output in a buffer that outlives the call, and
 * write_line() feeds the input until close_input() ends it. wait() reaps the child and stores its
 * status, which signal() consults before it uses the process id. The destructor goes through the
 * same steps to end a child that is still running.
 */
#include "gw/commands/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <thread>

namespace kovrin::gw {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& error_path,
                           const std::string& input_path) {
    // Close-on-exec keeps the pipe ends out of the started program; the copies dup2 makes on 0 and
    // 1 do not carry the flag. Without it the child would hold the write end of its own input and
    // not see that input end.
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw std::runtime_error("pipe failed");
    }
    // A cross-built test run starts programs of the target through the
    // emulator: KOVRIN_EXEC_WRAPPER names the script that runs them.
    std::vector<std::string> command;
    const char* wrapper = std::getenv("KOVRIN_EXEC_WRAPPER");
    if (wrapper && *wrapper) command.emplace_back(wrapper);
    command.insert(command.end(), argv.begin(), argv.end());
    // The pointers refer to the strings in `command`, which must stay unchanged until execv. Both
    // are built before the fork, so the child need not allocate.
    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // What the runner ignores is not the child's business.
        for (int sig : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGALRM, SIGHUP}) ::signal(sig, SIG_DFL);
        const int in = input_path.empty() ? to_child[0] : open(input_path.c_str(), O_RDONLY);
        // A failure in the child cannot throw in the parent: it shows as exit status 127 from
        // wait().
        if (in < 0 || dup2(in, 0) < 0 || dup2(from_child[1], 1) < 0) _exit(127);
        if (!error_path.empty()) {
            const int err =
                open(error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (err < 0 || dup2(err, 2) < 0) _exit(127);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // A failed fork also comes this way, so that all four pipe ends are closed before the throw.
    in_ = to_child[1];
    out_ = from_child[0];
    if (pid_ < 0) {
        ::close(in_);
        ::close(out_);
        throw std::runtime_error("fork failed");
    }
    if (!input_path.empty()) close_input();
}

// The end of input asks the child to finish. It gets two seconds, then SIGKILL and up to two more
// to be reaped, so destruction can block for about four seconds.
ChildProcess::~ChildProcess() {
    close_input();
    if (!wait(2000)) {
        signal(SIGKILL);
        wait(2000);
    }
    if (out_ >= 0) ::close(out_);
}

// The deadline is fixed once, so output arriving in pieces does not extend it. A part of a line
// stays buffered for the next call. The buffer is searched first, so a complete line is returned
// even with a time-out of 0 or after the output has ended.
std::optional<std::string> ChildProcess::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

// Repeats after a short write until the whole line is out, and blocks while the pipe is full. Once
// the child has closed its input, a write raises SIGPIPE; the false return is seen if the process
// ignores that signal.
bool ChildProcess::write_line(const std::string& line) {
    if (in_ < 0) return false;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// May be called repeatedly: the -1 prevents a second close of a number that may by then belong to
// another file.
void ChildProcess::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ChildProcess::signal(int sig) {
    // After the child is reaped the system may give its id to another process, so a stored status
    // stops the signal.
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(int timeout_ms) {
    // A child can be reaped once, so later calls answer from the stored status.
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A child ended by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        // Tested after waitpid, so a time-out of 0 still makes one check.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kovrin::gw
