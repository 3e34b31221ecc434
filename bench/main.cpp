// Benchmarks of the real kovrin.so on the stand-in framework. The plug-in
// writes a line per cycle to standard output; that goes to /dev/null while
// the results are written to the original standard output.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "plugin_loader.h"
#include "quiet_stdout.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    plugin();  // fail early when the library cannot be loaded
    const bool tty = isatty(STDOUT_FILENO);
    QuietStdout quiet;
    benchmark::ConsoleReporter console(tty ? benchmark::ConsoleReporter::OO_ColorTabular
                                           : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&quiet.out());
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
