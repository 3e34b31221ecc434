/*
 * Runs the simulator as a child process with pipes for its standard input and output. The
 * constructor returns only once the child's first line has named its terminal. Commands and plain
 * reads take lines from one shared buffer, so an answer matches its command only if earlier lines
 * were read before. Stopping closes the input, reads the output to its end, keeps the last line
 * and reaps the child; the destructor does the same if nobody has.
 */
#include "sim_process.h"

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

SimProcess::SimProcess(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    // Close-on-exec matters here: a child that kept the write end of its own input would not see
    // that input end when stop() closes it.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        std::vector<std::string> all{KOVRIN_SIM_PATH, "--pty"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    const std::string first = read_line(5000);
    if (first.rfind("pty: ", 0) != 0) throw std::runtime_error("kovrin-sim said: " + first);
    pty_ = first.substr(5);
}

SimProcess::~SimProcess() {
    if (pid_ > 0) stop();
    if (out_ >= 0) ::close(out_);
}

// The time limit covers the whole call, not each read. Bytes behind the line break stay in buffer_
// for the next call; time-out and end of output both give an empty string.
std::string SimProcess::read_line(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char buf[256];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return {};
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::string SimProcess::command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    return read_line(5000);
}

std::string SimProcess::stop() {
    if (pid_ <= 0) return {};
    ::close(in_);  // end of input ends the simulator
    in_ = -1;
    std::string last, line;
    while (!(line = read_line(5000)).empty()) last = line;
    int status = 0;
    // Allows 100 times 10 ms, about 1 s. If the loop reaps the child, the next waitpid returns -1
    // and no kill follows.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return last;
}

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
