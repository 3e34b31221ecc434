// What the plug-in prints is counted by line and shown only when asked for.
#include "gw/core/plugin/plugin_chatter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace kovrin::gw;

namespace {
// Writes to a ChatterBuffer through an ordinary stream and checks what it passes on and what it
// counts. The members depend on each other in order: the buffer's callback fills shown, and out
// writes into buffer, so each is declared after what it uses.
struct Chatter {
    std::vector<std::string> shown;
    ChatterBuffer buffer{[this](const std::string& line) { shown.push_back(line); }};
    std::ostream out{&buffer};
};

TEST(PluginChatter, LinesAreCountedByTextAndShownOnlyWhileAskedFor) {
    Chatter c;
    c.out << "rvSize is " << 0 << std::endl;
    c.out << "SPModbus get error" << std::endl;
    c.buffer.set_shown(true);
    c.out << "rvSize is 0\nrvSi";  // the rest of a line comes with the next write
    EXPECT_EQ(c.shown, (std::vector<std::string>{"rvSize is 0"}));
    c.out << "ze is 0" << std::endl;
    c.buffer.set_shown(false);
    c.out << "SPModbus get error\n";
    EXPECT_EQ(c.shown, (std::vector<std::string>{"rvSize is 0", "rvSize is 0"}));
    // Lines are counted whether shown or not: "rvSize is 0" once while hidden and twice while
    // shown makes 3.
    EXPECT_EQ(c.buffer.summary(), "5 lines (rvSize is 0: 3, SPModbus get error: 2)");
}

TEST(PluginChatter, TextsBeyondTheKeptOnesAreOtherLines) {
    Chatter c;
    EXPECT_EQ(c.buffer.summary(), "");
    for (size_t i = 0; i < ChatterBuffer::kTexts + 3; ++i) c.out << "line " << i << '\n';
    c.out << "line 0\n";
    const auto counts = c.buffer.counts();
    ASSERT_EQ(counts.size(), ChatterBuffer::kTexts + 1);
    EXPECT_EQ(counts.front().text, "line 0");
    EXPECT_EQ(counts.front().count, 2u);
    EXPECT_EQ(counts.back().text, "other lines");
    EXPECT_EQ(counts.back().count, 3u);
}
}  // namespace
