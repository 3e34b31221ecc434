// The runner as the plug-in's host: what it exports beside the host library.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> dynamic_symbols(const std::string& file, const char* which) {
    std::set<std::string> out;
    const std::string cmd = std::string(KOVRIN_NM) + " -D " + which + " " + file;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        std::string name = s.substr(s.rfind(' ') + 1);
        name = name.substr(0, name.find('@'));
        out.insert(name);
    }
    pclose(p);
    return out;
}

// Libraries the plug-in loads itself (libstdc++, jsoncpp, libc, ...).
std::vector<std::string> own_libraries(const std::string& file) {
    std::vector<std::string> out;
    FILE* p = popen(("ldd " + file).c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        const std::string s(line);
        const auto arrow = s.find("=> /");
        if (arrow == std::string::npos) continue;
        out.push_back(s.substr(arrow + 3, s.find(' ', arrow + 3) - arrow - 3));
    }
    pclose(p);
    return out;
}

// The plug-in must run in a gateway that offers only what the host library
// does: the runner may not quietly supply anything else it needs.
TEST(RunnerBinary, SuppliesNothingThePluginNeedsBeyondTheHostLibrary) {
    const auto needed = dynamic_symbols(KOVRIN_PLUGIN_PATH, "--undefined-only");
    auto provided = dynamic_symbols(KOVRIN_HOST_PATH, "--defined-only");
    ASSERT_FALSE(needed.empty());
    ASSERT_TRUE(provided.count("_ZTI8SPModbus"));
    const auto libs = own_libraries(KOVRIN_PLUGIN_PATH);
    if (libs.empty()) GTEST_SKIP() << "ldd cannot list the plug-in's libraries here";
    for (const auto& lib : libs)
        for (const auto& sym : dynamic_symbols(lib, "--defined-only")) provided.insert(sym);
    for (const auto& sym : dynamic_symbols(KOVRIN_GW_PATH, "--defined-only"))
        EXPECT_TRUE(!needed.count(sym) || provided.count(sym)) << sym;
}
}  // namespace
