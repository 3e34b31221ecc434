// A full filesystem: the history keeps the newest records by pruning the
// oldest delivered ones, says so, and goes on after a restart. The small
// filesystem is emulated by a VFS (tests/support/small_disk_vfs.h) that
// refuses writes beyond 2 MiB for the database and its journal together,
// as a 2 MiB filesystem would; no mount is needed.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "gw/outputs/history_output.h"
#include "gw/store/history_store.h"
#include "store/store_fixture.h"
#include "support/small_disk_vfs.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
constexpr int64_t kDisk = 2 * 1024 * 1024;
constexpr int kMeters = 8;
const auto kT0 = Clock::from_time_t(1790000000);

class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        vfs.forget_files();
        vfs.set_capacity(kDisk);
        db = tmp.path("h.db");
    }
    void TearDown() override { vfs.set_capacity(0); }
    std::unique_ptr<HistoryStore> open() {
        auto store = std::make_unique<HistoryStore>(db, false, SmallDiskVfs::name());
        store->set_free_space([this] { return kDisk - vfs.used(); });
        return store;
    }
    // One cycle of every meter: a record of a meter's size and its values.
    static std::vector<NewRecord> cycle(int64_t second) {
        std::vector<NewRecord> batch;
        for (int m = 1; m <= kMeters; ++m) {
            NewRecord r;
            r.device_id = m;
            r.bytes.assign(113, static_cast<unsigned char>(second));
            r.at = kT0 + std::chrono::seconds(second);
            r.numbers.assign(44, 230.0 + 0.01 * static_cast<double>(second % 1000));
            batch.push_back(std::move(r));
        }
        return batch;
    }

    SmallDiskVfs& vfs = SmallDiskVfs::get();
    ScratchDir tmp;
    std::string db;
};

// Every meter's rows stay a run of its newest ones, none of them owed.
void expect_newest_kept(const HistoryStore& h, int64_t last_second, int64_t delivered) {
    for (int m = 1; m <= kMeters; ++m) {
        SCOPED_TRACE(m);
        std::vector<int64_t> seqs;
        h.each(m, [&](const StoredRecord& r) { seqs.push_back(r.seq); });
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(seqs.back(), last_second + 1);
        EXPECT_EQ(seqs.back() - seqs.front() + 1, static_cast<int64_t>(seqs.size())) << "a gap";
        EXPECT_LE(seqs.front(), delivered + 1) << "an undelivered row was pruned";
    }
}

TEST_F(SmallDisk, OldestDeliveredRecordsMakeRoomAndRecordsGoOnAfterARestart) {
    auto h = open();
    std::vector<int> meters;
    for (int m = 1; m <= kMeters; ++m) meters.push_back(m);
    h->track_uplink("up", meters);
    // The uplink keeps up but for the newest minute.
    int64_t pruned = 0, pruned_owed = 0, second = 0;
    // More than twice what the disk holds (rows of about 150 B: values are
    // kept with a few of them).
    const int64_t seconds = 4000;
    for (; second < seconds; ++second) {
        const StoredBatch b = h->add(cycle(second));
        pruned += b.pruned;
        pruned_owed += b.pruned_undelivered;
        if (second > 60 && second % 10 == 0) {
            std::map<int, int64_t> marks;
            for (int m : meters) marks[m] = second - 60;
            h->set_delivered("up", marks);
        }
        ASSERT_LE(vfs.used(), kDisk);
    }
    EXPECT_GT(pruned, seconds * kMeters / 2);
    EXPECT_EQ(pruned_owed, 0);
    expect_newest_kept(*h, second - 1, h->delivered("up", 1));
    int64_t kept = 0;
    h->each(-1, [&](const StoredRecord&) { ++kept; });
    EXPECT_GT(kept * 150, kDisk / 2) << "most of the disk still holds records";

    // A restart on the full disk.
    h.reset();
    h = open();
    for (const int64_t until = second + 300; second < until; ++second) h->add(cycle(second));
    expect_newest_kept(*h, second - 1, h->delivered("up", 1));
}

// When nothing delivered is left, the oldest go anyway, and are counted.
TEST_F(SmallDisk, WithNothingDeliveredTheOldestGoAndAreCounted) {
    auto h = open();
    h->track_uplink("up", {1, 2, 3, 4, 5, 6, 7, 8});
    int64_t owed = 0;
    for (int64_t second = 0; second < 1500; ++second)
        owed += h->add(cycle(second)).pruned_undelivered;
    EXPECT_GT(owed, 0);
    expect_newest_kept(*h, 1499, INT64_MAX - 1);
}

// Which rows a full disk removes, exactly: those every uplink has had
// acknowledged (a meter's delivery mark included), oldest first, and only
// once none is left the oldest of the rest, each counted as owed.
TEST_F(SmallDisk, ItRemovesExactlyTheOldestDeliveredRowsThenTheOldest) {
    const struct {
        const char* name;
        int64_t delivered;  // every meter's mark
    } cases[] = {
        {"nothing delivered", 0},
        {"the first 150 s delivered", 150},
        {"everything delivered", INT64_MAX / 2},
    };
    struct Row {
        int device;
        int64_t seq;
        bool operator==(const Row& o) const { return device == o.device && seq == o.seq; }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        db = tmp.path("h" + std::to_string(&c - cases) + ".db");
        auto h = open();
        h->track_uplink("up", {1, 2, 3, 4, 5, 6, 7, 8});
        std::map<int, int64_t> marks;
        for (int m = 1; m <= kMeters; ++m) marks[m] = c.delivered;
        h->set_delivered("up", marks);
        // What the store should hold, in storage order.
        std::deque<Row> model;
        int prunes = 0;
        for (int64_t second = 0; second < 2000; ++second) {
            const StoredBatch b = h->add(cycle(second));
            for (int m = 1; m <= kMeters; ++m) model.push_back({m, second + 1});
            if (b.pruned == 0) continue;
            ++prunes;
            int64_t left = b.pruned, owed = 0;
            for (auto it = model.begin(); left > 0 && it != model.end();)
                if (it->seq <= c.delivered) {
                    it = model.erase(it);
                    --left;
                } else {
                    ++it;
                }
            for (; left > 0; --left, ++owed) model.pop_front();
            EXPECT_EQ(b.pruned_undelivered, owed) << "at second " << second;
            std::deque<Row> kept;
            h->each(-1, [&](const StoredRecord& r) { kept.push_back({r.device_id, r.seq}); });
            ASSERT_TRUE(kept == model) << "other rows than the oldest delivered at second "
                                       << second << ": the first kept is meter "
                                       << kept.front().device << " seq " << kept.front().seq;
        }
        EXPECT_GT(prunes, 3);
        TearDown();
    }
}

TEST_F(SmallDisk, TheHistoryOutputSaysWhatItPruned) {
    auto h = open();
    EventBus bus;
    HistoryOutput out(*h, bus, 0, std::chrono::hours(1));
    Recorder rec;
    bus.add(out, out.options());
    bus.add(rec, OutputOptions("recorder"));
    for (int64_t second = 0; second < 1500; ++second) {
        for (const NewRecord& r : cycle(second)) {
            Event e(r.device_id, HistoryBody{r.bytes});
            e.ts = r.at;
            bus.publish(e);
        }
        bus.publish(Event(0, CountersBody{}));  // commits the cycle
        // A cycle at a time, as the meters make them: no queue overflows.
        ASSERT_TRUE(bus.flush());
    }
    bus.finish();
    EXPECT_EQ(bus.failure(), "");
    const auto errors = rec.bodies<ErrorBody>();
    ASSERT_FALSE(errors.empty());
    for (const auto& e : errors)
        EXPECT_NE(e.message.find("history full: removed the "), std::string::npos) << e.message;
    EXPECT_EQ(out.failure(), "");
}
}  // namespace
