// A meter's rows by a range of sequence numbers: among other meters' rows,
// after the oldest were pruned, past the newest; what is said of the part
// not held.
#include "gw/store/seq_range.h"

#include <gtest/gtest.h>

#include "gw/store/history_store.h"
#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
const auto kT0 = Clock::from_time_t(1790000000);

// Meter 1 stores every second for 60 s, meter 2 every third, meter 3 in the
// first 5 s only; the first 10 s are then pruned.
void fill_and_prune(HistoryStore& h) {
    // Meter 1 stores at every second, so no batch is empty and its record of second s gets number
    // s + 1.
    for (int s = 0; s < 60; ++s) {
        std::vector<NewRecord> batch;
        for (int m : {1, 2, 3}) {
            // Numbers count a meter's own records, not seconds: meter 2 stores at 0, 3, 6 and so
            // on to 57, which gives it 1 to 20.
            if ((m == 2 && s % 3) || (m == 3 && s >= 5)) continue;
            NewRecord r;
            r.device_id = m;
            r.bytes = {static_cast<unsigned char>(m), static_cast<unsigned char>(s)};
            r.at = kT0 + std::chrono::seconds(s);
            batch.push_back(r);
        }
        h.add(batch);
    }
    // Seconds 0 to 9 go. Meter 1 loses 1 to 10 and starts at 11, meter 2 loses the four of seconds
    // 0, 3, 6 and 9 and starts at 5, and meter 3 loses all five.
    h.prune(kT0 + std::chrono::seconds(10));
}

// Both ends are included, as in the ranges asked for.
std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t s = from; s <= to; ++s) out.push_back(s);
    return out;
}

TEST(HistorySeqRange, RowsOfTheRangeAndWhatIsNotHeld) {
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    fill_and_prune(h);
    const struct {
        const char* name;
        int device;
        int64_t from, to;
        std::vector<int64_t> seqs;
        std::vector<std::string> missing;
    } cases[] = {
        {"inside", 1, 20, 25, range(20, 25), {}},
        {"one record", 1, 33, 33, {33}, {}},
        {"the newest", 1, 60, 60, {60}, {}},
        {"the lowest held", 1, 11, 12, {11, 12}, {}},
        {"across the pruned start", 1, 5, 12, {11, 12}, {"pruned below 11"}},
        {"before the pruned start", 1, 1, 10, {}, {"pruned below 11"}},
        {"past the newest", 1, 58, 70, {58, 59, 60}, {"not yet stored past 60"}},
        {"beyond the newest", 1, 61, 70, {}, {"not yet stored past 60"}},
        {"both ends", 2, 1, 30, range(5, 20), {"pruned below 5", "not yet stored past 20"}},
        {"a slower meter inside", 2, 7, 9, {7, 8, 9}, {}},
        {"a meter pruned whole", 3, 1, 5, {}, {"pruned below 6"}},
        {"a meter pruned whole, later numbers", 3, 6, 8, {}, {"not yet stored past 5"}},
        {"a meter never seen", 9, 1, 3, {}, {"not yet stored past 0"}},
    };
    // A second store on the same file while the first is still open; both must give the same
    // answers.
    const HistoryStore reader(tmp.path("h.db"), true);
    // The cast gives both list elements one pointer type, without which the loop's list would not
    // compile.
    for (const HistoryStore* store : {static_cast<const HistoryStore*>(&h), &reader}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<int64_t> seqs;
            // The rows come through the callback, while the returned value tells what is held and
            // feeds the text of the missing part. Meter 1 asked for 5 to 12 gives rows 11 and 12,
            // then "pruned below 11".
            const SeqHeld held = store->by_seq(c.device, c.from, c.to, [&](const StoredRecord& r) {
                EXPECT_EQ(r.device_id, c.device);
                // The row's own bytes: the meter and the second it was stored.
                EXPECT_EQ(r.bytes.at(0), c.device);
                seqs.push_back(r.seq);
            });
            EXPECT_EQ(seqs, c.seqs);
            EXPECT_EQ(seq_range_missing(c.from, c.to, held), c.missing);
        }
    }
}

TEST(HistorySeqRange, RangesThatCannotBeAskedFor) {
    const struct {
        const char* name;
        int64_t from, to;
        // Empty when the range may be asked for.
        std::string fault;
    } cases[] = {
        {"numbers start at 1", 0, 5, "sequence numbers start at 1"},
        {"from past to", 9, 3, "9 is past 3"},
        {"the most records", 1, 100000, ""},
        {"one record more", 1, 100001, "100001 records, more than 100000"},
        {"high numbers", 900000000000, 900000099999, ""},
    };
    // The limit is on the count with both ends included: 1 to 100000 just fits, and so do as many
    // numbers starting at 900000000000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seq_range_fault(c.from, c.to, kMaxSeqRange), c.fault);
    }
    int64_t n = 0;
    // Digits only, and not too many: the last text is refused although its value would fit an
    // int64_t.
    for (const char* bad : {"", "x", "-1", "+1", "1.5", " 1", "0x10", "1234567890123456789"})
        EXPECT_FALSE(parse_seq_number(bad, n)) << bad;
    EXPECT_TRUE(parse_seq_number("007", n));
    EXPECT_EQ(n, 7);
}
}  // namespace
