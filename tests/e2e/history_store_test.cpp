// The history output's store: every record per meter, in order, also when
// read back from the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gw/outputs/history_output.h"

using namespace kovrin::gw;

namespace {

std::string temp_path(const char* name) {
    return testing::TempDir() + "kovrin-parts-" + std::to_string(getpid()) + "-" + name;
}

TEST(HistoryStore, KeepsEveryRecordPerMeterInOrder) {
    const std::string db = temp_path("store.db");
    {
        HistoryStore store(db);
        for (unsigned char b : {1, 2, 3}) {
            const unsigned char rec[3] = {b, b, b};
            store.add(b == 2 ? 8 : 7, rec, sizeof rec);
        }
        EXPECT_EQ(store.newest(7)->bytes, (std::vector<unsigned char>{3, 3, 3}));
        EXPECT_EQ(store.newest(8)->bytes, (std::vector<unsigned char>{2, 2, 2}));
        EXPECT_FALSE(store.newest(9));
    }
    const HistoryStore reopened(db, true);
    std::vector<int> order;
    reopened.each(-1, [&](const StoredRecord& r) { order.push_back(r.bytes[0]); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    order.clear();
    reopened.each(7, [&](const StoredRecord& r) { order.push_back(r.bytes[0]); });
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    for (const char* ext : {"", "-wal", "-shm", "-room"}) std::remove((db + ext).c_str());
}
}  // namespace
