// Pruning the history at its cut-off: a record stored before the cut-off goes,
// one stored at the cut-off itself or after it stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "gw/outputs/history_output.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;

class ScratchDb {
public:
    ScratchDb() : path(testing::TempDir() + "kovrin-prune-" + std::to_string(getpid()) + ".db") {}
    ~ScratchDb() {
        for (const char* ext : {"", "-wal", "-shm", "-room"}) std::remove((path + ext).c_str());
    }
    const std::string path;
};

TEST(HistoryPrune, CutOffItselfIsKept) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stored;  // relative to the cut-off
        bool kept;
    };
    const Case cases[] = {
        {"a day before", -std::chrono::hours(24), false},
        {"a second before", -std::chrono::seconds(1), false},
        {"at the cut-off", std::chrono::milliseconds(0), true},
        {"a second after", std::chrono::seconds(1), true},
    };
    // A whole second: stored times and the cut-off compare in seconds.
    const Clock::time_point cutoff = Clock::from_time_t(1800000000);
    ScratchDb db;
    HistoryStore store(db.path);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const unsigned char marker = static_cast<unsigned char>(i);
        store.add(1, &marker, 1, cutoff + cases[i].stored);
    }
    EXPECT_EQ(store.prune(cutoff), 2);
    std::vector<bool> kept(std::size(cases), false);
    store.each(1, [&](const StoredRecord& r) { kept.at(r.bytes.at(0)) = true; });
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(kept[i], cases[i].kept) << cases[i].name;
}
}  // namespace
