// A real full filesystem: a tmpfs of 4 MiB that another file fills to the
// last byte, at the start and while the history runs. Mounting needs root;
// without it the tests are skipped (the SmallDisk tests emulate a disk
// that only the history fills).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gw/outputs/history_output.h"
#include "gw/store/history_store.h"
#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
constexpr int kMeters = 8;
const auto kT0 = Clock::from_time_t(1790000000);

class FullTmpfs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string p = (std::filesystem::temp_directory_path() / "kovrin-tmpfs-XXXXXX").string();
        dir_ = mkdtemp(p.data());
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
        mounted_ = true;
        db = dir_ + "/h.db";
    }
    void TearDown() override {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        rmdir(dir_.c_str());
    }
    // Another program's file takes every free byte.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        for (size_t n : {sizeof block, size_t{1}})
            while (::write(fd, block, n) > 0) {
            }
        ::close(fd);
    }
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
    static void deliver(DeliveryLog& log, int64_t seq) {
        std::map<int, int64_t> marks;
        for (int m = 1; m <= kMeters; ++m) marks[m] = seq;
        log.set_delivered("up", marks);
    }
    // Every batch is stored; what went was delivered (the uplink keeps up
    // but for the newest minute).
    static void store_seconds(HistoryStore& h, int64_t& second, int64_t count, int64_t& pruned,
                              DeliveryLog& uplink) {
        for (const int64_t until = second + count; second < until; ++second) {
            if (second % 10 == 0 && second > 60) deliver(uplink, second - 60);
            StoredBatch b;
            ASSERT_NO_THROW(b = h.add(cycle(second))) << "at second " << second;
            EXPECT_EQ(b.pruned_undelivered, 0) << "at second " << second;
            pruned += b.pruned;
        }
    }
    static void expect_newest(const HistoryStore& h, int64_t last_second) {
        for (int m = 1; m <= kMeters; ++m) {
            const auto r = h.newest(m);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->seq, last_second + 1);
        }
    }

    std::string filler() const { return dir_ + "/filler"; }
    std::string db;

private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(FullTmpfs, AHistoryStoppedCleanlyStartsOnAFullDiskAndPrunesDelivered) {
    int64_t second = 0, pruned = 0;
    {
        HistoryStore h(db);
        h.track_uplink("up", {1, 2, 3, 4, 5, 6, 7, 8});
        store_seconds(h, second, 600, pruned, h);
    }
    ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
    fill();
    std::unique_ptr<HistoryStore> h;
    ASSERT_NO_THROW(h = std::make_unique<HistoryStore>(db));
    std::unique_ptr<DeliveryLog> uplink;
    ASSERT_NO_THROW(uplink = open_delivery_log(db));
    uplink->track_uplink("up", {1, 2, 3, 4, 5, 6, 7, 8});
    store_seconds(*h, second, 300, pruned, *uplink);
    EXPECT_GT(pruned, 0);
    expect_newest(*h, second - 1);
}

TEST_F(FullTmpfs, AFullDiskWithASmallJournalPrunesAsWithALargeOne) {
    int64_t second = 0, pruned = 0;
    {
        HistoryStore h(db);
        h.track_uplink("up", {1, 2, 3, 4, 5, 6, 7, 8});
        store_seconds(h, second, 600, pruned, h);
    }
    // Restarted: the journal starts empty, and the disk fills meanwhile.
    HistoryStore h(db);
    store_seconds(h, second, 5, pruned, h);
    fill();
    store_seconds(h, second, 600, pruned, h);
    EXPECT_GT(pruned, 0);
    expect_newest(h, second - 1);
}
// A history that holds no room (made before it kept any, or its room
// removed) cannot open on a full disk: polling goes on, what is not stored
// is counted and said, and once there is room the history opens and stores.
TEST_F(FullTmpfs, AHistoryWithoutHeldRoomWaitsForRoomAndThenStores) {
    int64_t second = 0, pruned = 0;
    {
        HistoryStore h(db);
        store_seconds(h, second, 60, pruned, h);
    }
    std::filesystem::remove(db + "-room");
    fill();
    try {
        HistoryStore h(db);
        FAIL() << "opened on a full disk without room for its journal";
    } catch (const HistoryError& e) {
        EXPECT_EQ(e.kind(), HistoryError::Full) << e.what();
        EXPECT_NE(std::string(e.what()).find("filesystem is full"), std::string::npos) << e.what();
    }
    EventBus bus;
    HistoryWaiting waiting(
        {db, {}, std::chrono::seconds(1), true, std::chrono::milliseconds(0), 0, {}},
        "history " + db + ": full", bus);
    Recorder said;
    bus.add(waiting, waiting.options());
    bus.add(said, OutputOptions("recorder"));
    auto publish = [&](int n) {
        for (int i = 0; i < n; ++i, ++second)
            bus.publish(history_event(1, 7, kT0 + std::chrono::seconds(second)));
        ASSERT_TRUE(bus.flush());
    };
    publish(3);
    ASSERT_EQ(said.bodies<ErrorBody>().size(), 1u);
    EXPECT_NE(said.bodies<ErrorBody>()[0].message.find("not stored until there is room"),
              std::string::npos);
    EXPECT_NE(waiting.failure().find("3 records not stored"), std::string::npos)
        << waiting.failure();
    std::filesystem::remove(filler());
    publish(2);
    bus.finish();
    ASSERT_EQ(said.bodies<WarningBody>().size(), 1u);
    EXPECT_NE(said.bodies<WarningBody>()[0].message.find("room again"), std::string::npos);
    EXPECT_EQ(HistoryStore(db, true).newest_seq(1), 62) << "the records after the room came back";
}
}  // namespace
