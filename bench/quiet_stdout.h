// Sends the process's standard output (the plug-in's "rvSize is" line of
// every cycle) to /dev/null, and gives a stream on the original output.
#pragma once

#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>

// Runs the benchmarks named on the command line, their table on the
// original output while the process's own output is quiet.
int run_benchmarks_quietly(int argc, char** argv);

class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();  // puts the original output back
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

    std::ostream& out() { return out_; }

private:
    int saved_fd_;
    __gnu_cxx::stdio_filebuf<char> buf_;
    std::ostream out_;
};
