/*
 * Starts simulator processes that a test watches from outside, and writes the profiles they load.
 * Both ways of starting build the same command line and replace a forked child with it. One runs
 * the simulator to its end and collects its errors; the other puts a session leader between test
 * and simulator, which passes the pid back through a pipe and later the exit status as its own.
 */
#include "sim_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {
std::vector<std::string> command_line(const std::vector<std::string>& args) {
    // A cross-built run starts the simulator through the emulator.
    std::vector<std::string> all;
    const char* wrapper = std::getenv("KOVRIN_EXEC_WRAPPER");
    if (wrapper && *wrapper) all.emplace_back(wrapper);
    all.insert(all.end(), {KOVRIN_SIM_PATH, "--pty"});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

[[noreturn]] void exec(std::vector<std::string> all) {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Polls every 10 ms, so 500 tries are about 5 s, then kills. The result is -1 both after that kill
// and when a signal ended the process.
int wait_for(pid_t pid, int tries) {
    int status = 0;
    for (int i = 0; i < tries; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}
}  // namespace

int run_sim(const std::vector<std::string>& args, std::string& errors) {
    int err[2], in[2];
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::vector<std::string> all = command_line(args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        exec(all);
    }
    ::close(in[0]);
    ::close(in[1]);
    ::close(err[1]);
    errors.clear();
    char buf[256];
    pollfd p{err[0], POLLIN, 0};
    ssize_t n;
    // Ends when the last write end of the pipe is closed, or after 5 s without output, so a
    // hanging simulator cannot block the test here.
    while (poll(&p, 1, 5000) > 0 && (n = read(err[0], buf, sizeof buf)) > 0)
        errors.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    return wait_for(pid, 500);
}

pid_t start_in_background(const std::string& tty, int out, pid_t& leader) {
    int pid_pipe[2];
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::vector<std::string> all = command_line({});
    leader = fork();
    if (leader == 0) {
        setsid();
        // setsid has left the session without a terminal, so this open, without O_NOCTTY, makes
        // `tty` the controlling one. The order of the two calls must stay.
        const int terminal = ::open(tty.c_str(), O_RDWR);  // the session's terminal
        const pid_t sim = fork();
        if (sim == 0) {
            setpgid(0, 0);  // not the terminal's foreground group
            dup2(terminal, 0);
            dup2(out, 1);
            exec(all);
        }
        (void)!write(pid_pipe[1], &sim, sizeof sim);
        int status = 0;
        waitpid(sim, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(pid_pipe[1]);
    pid_t sim = -1;
    pollfd p{pid_pipe[0], POLLIN, 0};
    // If the leader dies before writing, the pipe closes and read returns 0, so the caller gets -1
    // and not a stray pid.
    if (poll(&p, 1, 5000) <= 0 || read(pid_pipe[0], &sim, sizeof sim) != sizeof sim) sim = -1;
    ::close(pid_pipe[0]);
    return sim;
}

// The pairs {4096, 22000} and {4097, 5} become {"registers": {"4096": 22000, "4097": 5}}. The
// caller removes the file.
std::string write_profile(const std::vector<std::pair<int, int>>& registers) {
    char path[] = "/tmp/kovrin-profile-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::string text = "{\"registers\": {";
    for (size_t i = 0; i < registers.size(); ++i)
        text += (i ? ", \"" : "\"") + std::to_string(registers[i].first) +
                "\": " + std::to_string(registers[i].second);
    text += "}}\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write the profile");
    return path;
}
