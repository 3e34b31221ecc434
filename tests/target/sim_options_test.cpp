// The simulator's command line: numbers keep their full range where long is
// 32 bits wide, as on the gateway; the link is the last one named.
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

TEST(SimOptions, TheLastLinkNamedIsServed) {
    using T = sim::Transport;
    struct Case {
        std::vector<std::string> args;
        bool accepted;
        T transport;
        const char* address;  // of a TCP link
    };
    const Case cases[] = {
        {{}, true, T::Pty, ""},
        {{"--tcp", "127.0.0.1:502"}, true, T::Tcp, "127.0.0.1:502"},
        {{"--pty", "--rtu-tcp", "127.0.0.1:4001"}, true, T::RtuTcp, "127.0.0.1:4001"},
        {{"--tcp", "127.0.0.1:502", "--pty"}, true, T::Pty, ""},
        {{"--tcp", "127.0.0.1:502", "--port", "/dev/ttyS0"}, true, T::Port, ""},
        {{"--link", "/run/meter", "--pty"}, true, T::Pty, ""},
        {{"--link", "/run/meter", "--tcp", "127.0.0.1:0"}, false, T::Tcp, ""},
        {{"--link", "/run/meter", "--port", "/dev/ttyS0"}, false, T::Port, ""},
        {{"--tcp"}, false, T::Pty, ""},
        {{"--link="}, false, T::Pty, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& a : c.args) text += a + " ";
        sim::Options o;
        std::string why;
        EXPECT_EQ(parse(c.args, o, why), c.accepted) << text << why;
        if (c.accepted) {
            EXPECT_EQ(o.transport, c.transport) << text;
            if (c.transport == T::Tcp || c.transport == T::RtuTcp) {
                EXPECT_EQ(o.address, c.address) << text;
            }
        }
    }
}

TEST(SimOptions, EveryFaultKindIsTakenAndListed) {
    const std::string usage = sim::usage();
    for (const sim::FaultKind& k : sim::kFaultKinds) {
        sim::Options o;
        std::string why;
        EXPECT_TRUE(parse({"--fault", std::string(k.name) + ":0.25"}, o, why)) << k.name << why;
        ASSERT_EQ(o.faults.size(), 1u) << k.name;
        EXPECT_EQ(o.faults[0].kind, k.kind);
        EXPECT_EQ(o.faults[0].rate, 0.25);
        EXPECT_NE(usage.find(std::string("  ") + k.name + " "), std::string::npos) << k.name;
    }
    sim::Options o;
    std::string why;
    EXPECT_FALSE(parse({"--fault", "garbled:0.1"}, o, why));
    EXPECT_NE(why.find("duplicate, stacked"), std::string::npos) << why;
}
