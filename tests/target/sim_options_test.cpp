// The simulator's command line: numbers keep their full range where long is
// 32 bits wide, as on the gateway; the link is the last one named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/options.h"

using namespace kovrin;

namespace {
// `value` is compared only when the seed is accepted.
struct SeedCase {
    const char* seed;
    bool accepted;
    uint32_t value;
};

// Builds an argument vector as main() gets it: program name first, null pointer last and not
// counted. `args` is taken by value because argv points into its strings, which must be writable
// and outlive the call. The name is inserted before the pointers are gathered, since inserting
// moves the strings.
bool parse(std::vector<std::string> args, sim::Options& out, std::string& why) {
    args.insert(args.begin(), "kovrin-sim");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return sim::parse_options(static_cast<int>(args.size()), argv.data(), out, why);
}
}  // namespace

TEST(SimOptions, SeedTakesTheWholeUnsigned32BitRange) {
    // 2147483648 is the first value a signed 32-bit long cannot hold, and 4294967295 is the last a
    // uint32_t can. One more must be refused, not wrapped to 0, and -1 must not turn into
    // 4294967295, as strtoul would make of it.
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
    // A later link replaces an earlier one of another kind, so --tcp followed by --pty gives Pty.
    // --link goes with a pty alone: the rows pairing it with --tcp or --port are refused. So are
    // an option lacking its value and an empty one. In refused rows the transport is just a
    // filler.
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
            // The other transports have no address to compare, so their empty string in the table
            // is not looked at.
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
        // 0.25 has an exact binary form, so comparing for equality holds.
        EXPECT_EQ(o.faults[0].rate, 0.25);
        // The spaces on both sides keep a kind from being found inside a longer name.
        EXPECT_NE(usage.find(std::string("  ") + k.name + " "), std::string::npos) << k.name;
    }
    sim::Options o;
    std::string why;
    EXPECT_FALSE(parse({"--fault", "garbled:0.1"}, o, why));
    // The refusal has to list the kinds that exist; two neighbours from that list stand for the
    // whole.
    EXPECT_NE(why.find("duplicate, stacked"), std::string::npos) << why;
}

// Whether `text` has `name` after `before` and not as the start of a longer name.
bool names(const std::string& text, const std::string& before, const std::string& name) {
    // Goes on one character further after a rejected match: a search for --slave passes over
    // --slaves and can still find --slave later in the text.
    for (size_t at = text.find(before + name); at != std::string::npos;
         at = text.find(before + name, at + 1)) {
        // A match at the very end reads text[text.size()], which std::string defines as NUL, and
        // so counts as a whole name.
        const char next = text[at + before.size() + name.size()];
        if (!isalnum(static_cast<unsigned char>(next)) && next != '-') return true;
    }
    return false;
}

TEST(SimOptions, EveryOptionIsInTheHelp) {
    const std::string usage = sim::usage();
    // The synopsis is what stands before the first blank line.
    const std::string synopsis = usage.substr(0, usage.find("\n\n"));
    for (const std::string& name : sim::option_names()) {
        EXPECT_TRUE(names(synopsis, "", name)) << name << " in the synopsis";
        // The line break and indent demand that the name opens a line of its own; a mention in
        // another option's description is not enough.
        EXPECT_TRUE(names(usage, "\n  ", name)) << name << " described";
    }
}

// The slaves of a line, and the faults and profiles of some of them.
TEST(SimOptions, SlavesAndWhatEachOfThemHas) {
    using sim::Fault;
    using L = sim::SlaveList;
    struct Case {
        std::vector<std::string> args;
        bool accepted;
        L slaves;
        L faulty;  // the slaves of the first fault (empty: all)
    };
    // Lists come out sorted and without repeats, so 5,1,3-4,3 gives 1, 3, 4, 5, and a later
    // --slave replaces an earlier --slaves. Numbers run from 1 to 247; a falling range or an empty
    // item is refused. A fault may name slaves before --slaves does, as in the row with late, so
    // its slaves can be matched against the line only after the last option; slave 4 on a line of
    // 1-3 is refused.
    const Case cases[] = {
        {{}, true, {1}, {}},
        {{"--slave", "7"}, true, {7}, {}},
        {{"--slaves", "1-4"}, true, {1, 2, 3, 4}, {}},
        {{"--slaves", "5,1,3-4,3"}, true, {1, 3, 4, 5}, {}},
        {{"--slaves", "1-32", "--slave", "9"}, true, {9}, {}},
        {{"--slaves", "247"}, true, {247}, {}},
        {{"--slaves", "1-3", "--fault", "crc:0.5"}, true, {1, 2, 3}, {}},
        {{"--slaves", "1-3", "--fault", "2-3:crc:0.5"}, true, {1, 2, 3}, {2, 3}},
        {{"--fault", "1:late:1", "--slaves", "1,2"}, true, {1, 2}, {1}},
        {{"--slaves", "1-3", "--fault", "4:crc:0.5"}, false, {}, {}},
        {{"--slaves", "0-3"}, false, {}, {}},
        {{"--slaves", "3-1"}, false, {}, {}},
        {{"--slaves", "1-248"}, false, {}, {}},
        {{"--slaves", "1,,2"}, false, {}, {}},
        {{"--slaves", ""}, false, {}, {}},
        {{"--fault", "1:crc"}, false, {}, {}},
        {{"--fault", "x:crc:0.1"}, false, {}, {}},
        {{"--pty", "stray"}, false, {}, {}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& a : c.args) text += a + " ";
        sim::Options o;
        std::string why;
        EXPECT_EQ(parse(c.args, o, why), c.accepted) << text << why;
        // A row that was refused against expectation has already failed above; its half-filled
        // options are not compared as well.
        if (!c.accepted || !why.empty()) continue;
        EXPECT_EQ(o.slaves, c.slaves) << text;
        if (!o.faults.empty()) {
            EXPECT_EQ(o.faults[0].slaves, c.faulty) << text;
        }
    }
}

TEST(SimOptions, EachSlaveHasItsProfileSeedAndLateness) {
    sim::Options o;
    std::string why;
    // The three profiles overlap on purpose: all.json names no slaves and applies to the whole
    // line, the second covers 5 and 7, and the third takes 7 over again.
    ASSERT_TRUE(parse({"--slaves", "4-8", "--seed", "10", "--profile", "all.json", "--profile",
                       "5,7:odd.json", "--profile", "7:seven.json", "--late-ms", "50-90"},
                      o, why))
        << why;
    struct Expect {
        uint8_t slave;
        const char* profile;
        uint32_t seed;
    };
    // Seeds count up from --seed starting at the first slave of the line: slave 4 has 10 and slave
    // 6, two further on, has 12. For slave 7 the profile named last wins.
    const Expect expected[] = {{4, "all.json", 10},
                               {5, "odd.json", 11},
                               {6, "all.json", 12},
                               {7, "seven.json", 13},
                               {8, "all.json", 14}};
    for (const Expect& e : expected) {
        EXPECT_EQ(sim::profile_of(o, e.slave), e.profile) << int{e.slave};
        EXPECT_EQ(sim::seed_of(o, e.slave), e.seed) << int{e.slave};
    }
    EXPECT_EQ(o.late_min_ms, 50);
    EXPECT_EQ(o.late_max_ms, 90);
    struct Late {
        const char* text;
        bool accepted;
        int min, max;
    };
    // A single number sets both ends, so 300 means exactly 300. Zero is a valid lower end, while a
    // falling range or one with an end left out is refused.
    const Late lates[] = {{"300", true, 300, 300}, {"0-10", true, 0, 10}, {"10-5", false, 0, 0},
                          {"-5", false, 0, 0},     {"5-", false, 0, 0},   {"a", false, 0, 0}};
    for (const Late& l : lates) {
        // Fresh options for each row, so that values from an earlier row cannot pass for this
        // one's.
        sim::Options lo;
        EXPECT_EQ(parse({"--late-ms", l.text}, lo, why), l.accepted) << l.text;
        if (l.accepted) {
            EXPECT_EQ(lo.late_min_ms, l.min) << l.text;
            EXPECT_EQ(lo.late_max_ms, l.max) << l.text;
        }
    }
    EXPECT_TRUE(sim::profile_of(sim::Options{}, 1).empty()) << "live values without a profile";
}
