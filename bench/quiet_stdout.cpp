/*
 * Points descriptor 1 at /dev/null while a QuietStdout lives, keeping a duplicate of the original
 * for the results and for putting it back.
 */
#include "quiet_stdout.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace {
int dup_stdout() {
    // Text still buffered would otherwise be written after the switch and lost.
    std::cout.flush();
    std::fflush(stdout);
    const int fd = dup(STDOUT_FILENO);
    if (fd < 0) throw std::runtime_error("dup of standard output failed");
    return fd;
}
}  // namespace

// buf_ gets its own duplicate because it closes its descriptor when destroyed.
QuietStdout::QuietStdout()
    : saved_fd_(dup_stdout()), buf_(dup(saved_fd_), std::ios::out), out_(&buf_) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot send standard output to /dev/null");
    close(null);
    out_ << std::unitbuf;
}

QuietStdout::~QuietStdout() {
    out_.flush();
    // Flushed before the switch back, so leftover output still goes to /dev/null.
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
}

int run_benchmarks_quietly(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    QuietStdout quiet;
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&quiet.out());
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
