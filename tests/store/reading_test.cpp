// Reading the history back: a meter's rows after a sequence number, time
// ranges, with meters stored at different rates and a clock set back.
#include <gtest/gtest.h>

#include "gw/store/history_store.h"
#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
const auto kT0 = Clock::from_time_t(1790000000);

// Meter 1 stores every second, meter 2 every seventh, meter 3 only at the
// first: 300 seconds in batches of one second.
void fill(HistoryStore& h) {
    for (int s = 0; s < 300; ++s) {
        std::vector<NewRecord> batch;
        for (int m : {1, 2, 3}) {
            if ((m == 2 && s % 7) || (m == 3 && s)) continue;
            NewRecord r;
            r.device_id = m;
            r.bytes = {static_cast<unsigned char>(m), static_cast<unsigned char>(s)};
            r.at = kT0 + std::chrono::seconds(s) + std::chrono::milliseconds(100 * m);
            batch.push_back(r);
        }
        h.add(batch);
    }
}

std::vector<int64_t> seqs(const std::vector<StoredRecord>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.seq);
    return out;
}

TEST(HistoryReading, RowsAfterASequenceNumberOfMetersOfEveryRate) {
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    fill(h);
    const struct {
        const char* name;
        int device;
        int64_t after;
        int limit;
        std::vector<int64_t> expected;
    } cases[] = {
        {"from the start", 1, 0, 3, {1, 2, 3}},     {"in the middle", 1, 150, 2, {151, 152}},
        {"the last one", 1, 299, 5, {300}},         {"none left", 1, 300, 5, {}},
        {"a slower meter", 2, 20, 3, {21, 22, 23}}, {"a slower meter's end", 2, 42, 3, {43}},
        {"a meter long silent", 3, 0, 3, {1}},      {"past a silent meter's end", 3, 1, 3, {}},
        {"a meter never seen", 9, 0, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = h.after(c.device, c.after, c.limit);
        EXPECT_EQ(seqs(rows), c.expected);
        for (const auto& r : rows) EXPECT_EQ(r.device_id, c.device);
    }
    // A reader of its own sees the same.
    const HistoryStore reader(tmp.path("h.db"), true);
    EXPECT_EQ(seqs(reader.after(2, 40, 10)), (std::vector<int64_t>{41, 42, 43}));
    EXPECT_EQ(reader.newest(3)->bytes, (std::vector<unsigned char>{3, 0}));
    EXPECT_EQ(reader.newest(2)->seq, 43);
}

// A clock set back an hour: rows keep their storage order and sequence,
// and a time range still finds each of them by the time it was stored.
TEST(HistoryReading, AClockSetBackKeepsOrderAndTimes) {
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    const int offsets[] = {0, 1, -3600, -3599, 2};
    for (int i = 0; i < 5; ++i) {
        const unsigned char tag = static_cast<unsigned char>(i);
        h.add(1, &tag, 1, kT0 + std::chrono::seconds(offsets[i]));
    }
    EXPECT_EQ(seqs(h.after(1, 0, 10)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    const int64_t t0 = Clock::to_time_t(kT0);
    const struct {
        const char* name;
        int64_t since, until;
        int64_t last;  // 0: all
        std::vector<int64_t> expected;
    } cases[] = {
        {"everything", t0 - 7200, t0 + 10, 0, {1, 2, 3, 4, 5}},
        {"the hour before", t0 - 3600, t0 - 3599, 0, {3, 4}},
        {"after the jump back", t0 - 3599, t0 + 1, 0, {1, 2, 4}},
        {"from the first on", t0, INT64_MAX, 0, {1, 2, 5}},
        {"the newest two, in storage order", t0 - 7200, t0 + 10, 2, {4, 5}},
        {"the newest two after the jump back", t0 - 3599, t0 + 1, 2, {2, 4}},
        {"more than there are", t0, INT64_MAX, 9, {1, 2, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryQuery q;
        q.since_unix = c.since;
        q.until_unix = c.until;
        q.last = c.last;
        std::vector<int64_t> got;
        h.select(q, [&](const StoredRecord& r) { got.push_back(r.seq); });
        EXPECT_EQ(got, c.expected);
    }
}
}  // namespace
