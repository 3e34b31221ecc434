// Command-line numbers of the simulator keep their full range where long is
// 32 bits wide, as on the gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/options.h"

namespace {
struct SeedCase {
    const char* seed;
    bool accepted;
    uint32_t value;
};

bool parse(std::vector<std::string> args, sim::Options& out, std::string& why) {
    args.insert(args.begin(), "kovrin-sim");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return sim::parse_options(static_cast<int>(args.size()), argv.data(), out, why);
}
}  // namespace

TEST(SimOptions, SeedTakesTheWholeUnsigned32BitRange) {
    const SeedCase cases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"2147483648", true, 2147483648u},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"-1", false, 0},
    };
    for (const SeedCase& c : cases) {
        sim::Options o;
        std::string why;
        EXPECT_EQ(parse({"--seed", c.seed}, o, why), c.accepted) << c.seed << ": " << why;
        if (c.accepted) {
            EXPECT_EQ(o.seed, c.value) << c.seed;
        }
    }
}
