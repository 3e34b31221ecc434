// Giving back the pages start-up read leaves the program as it was: code,
// constants and the data the dynamic linker relocated (copied pages) read
// the same afterwards.
#include "gw/core/process/startup_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

using namespace kovrin::gw;

namespace {
// Pointers in constant data: relocated at load, so their pages are copies.
const char* const kNames[] = {"record", "history", "round"};

struct Shape {
    virtual ~Shape() = default;
    virtual std::string name() const { return "shape"; }
};
struct Square : Shape {
    std::string name() const override { return "square"; }
};

TEST(StartupPages, CodeConstantsAndRelocatedDataReadTheSameAfter) {
    const std::unique_ptr<Shape> shape = std::make_unique<Square>();
    const std::function<int(int)> twice = [](int v) { return 2 * v; };
    const std::string type = typeid(*shape).name();
    EXPECT_GT(release_startup_pages(), 0u);
    EXPECT_STREQ(kNames[2], "round");
    EXPECT_EQ(shape->name(), "square");
    EXPECT_EQ(twice(21), 42);
    EXPECT_EQ(typeid(*shape).name(), type);
    EXPECT_EQ(std::to_string(1.5), "1.500000");
    // Twice: what the first gave back and has been read since goes again.
    release_startup_pages();
    EXPECT_STREQ(kNames[0], "record");
}
}  // namespace
