// Statements of one text share what SQLite prepared, never their state.
#include "gw/store/statement.h"

#include <gtest/gtest.h>

#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
const char kFrom[] = "SELECT x FROM t WHERE x >= ? ORDER BY x";

struct Numbers {
    ScratchDir tmp;
    // Declared after the folder, so the connection closes before the folder is removed.
    Connection db{tmp.path("s.db"), false};
    Numbers() { db.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3)"); }
};

// Goes on from the row the statement stands on, so rows already stepped are not in the result.
std::vector<int64_t> rest(Statement& s) {
    std::vector<int64_t> out;
    while (s.step()) out.push_back(s.int64(0));
    return out;
}

TEST(StoreStatements, OneTextTwiceAtOnceStepsItsOwnRows) {
    Numbers n;
    Statement outer(n.db, kFrom);
    outer.bind(1, 1);
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.int64(0), 1);
    {
        // Prepared from the same text while the outer statement stands on row 1. Were the state
        // shared, running this one to its end would leave the outer no rows.
        Statement inner(n.db, kFrom);
        inner.bind(1, 2);
        EXPECT_EQ(rest(inner), (std::vector<int64_t>{2, 3}));
    }
    EXPECT_EQ(rest(outer), (std::vector<int64_t>{2, 3}));
}

TEST(StoreStatements, ATextUsedAgainStartsUnboundFromItsFirstRow) {
    Numbers n;
    {
        Statement first(n.db, kFrom);
        first.bind(1, 2);
        ASSERT_TRUE(first.step());  // left in the middle of its rows
    }
    Statement again(n.db, kFrom);
    EXPECT_TRUE(rest(again).empty()) << "a parameter left unbound is NULL: no row is >= NULL";
    // SQLite refuses to bind to a statement that was stepped and not reset since.
    again.reset();
    again.bind(1, 1);
    EXPECT_EQ(rest(again), (std::vector<int64_t>{1, 2, 3}));
}
}  // namespace
