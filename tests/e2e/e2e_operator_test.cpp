// What a person at the terminal sees of the runner: the plug-in's own lines
// kept out of the way, readable replies, and checks that say what is wrong.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e_support.h"

namespace {
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The runner's standard error joined to its output, through a shell (and
// the emulator, when there is one).
Finished run_joined(const std::string& args, const std::string& config) {
    return run_program(
        {"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" " + args + " 2>&1", gw_path(), config});
}

TEST(Operator, ThePluginsLinesAreCountedUnlessAskedFor) {
    SimProcess sim(sim_path());
    TempDir tmp;
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    for (const char* verbose : {"", "-v "}) {
        SCOPED_TRACE(*verbose ? "-v" : "without -v");
        const Finished f =
            run_joined(std::string("run ") + verbose + "--cycles 2 --config \"$1\"", cfg);
        ASSERT_EQ(f.status, 0) << f.out;
        size_t plugin_lines = 0;
        for (const std::string& line : lines_of(f.out))
            if (line.rfind("rvSize is", 0) == 0) ++plugin_lines;
        const bool counted =
            std::regex_search(f.out, std::regex("\nkovrin-gw: the plug-in printed [0-9]+ lines "
                                                "\\(rvSize is 0: [0-9]+\\) \\(-v shows them\\)\n"));
        EXPECT_EQ(plugin_lines >= 2, *verbose != 0) << f.out;
        EXPECT_EQ(counted, *verbose == 0) << f.out;
    }
}
}  // namespace
