// The runner on a filesystem another program filled to the last byte (a
// tmpfs of 4 MiB; mounting needs root, else the test is skipped), with a
// history that holds no room for its journal: it polls and prints, and
// says what it could not store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "e2e_support.h"
#include "gw/store/history_store.h"

namespace {
using kovrin::gw::HistoryStore;

TEST(FullDisk, ARunWhoseHistoryCannotOpenForRoomPollsAndSaysSo) {
    TempDir tmp;
    const std::string mnt = tmp.path("disk");
    std::filesystem::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
    const std::string db = mnt + "/h.db";
    {
        HistoryStore h(db);
        const unsigned char rec[3] = {1, 2, 3};
        h.add(1, rec, sizeof rec);
    }
    std::filesystem::remove(db + "-room");
    const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    static const char block[4096] = {};
    for (size_t n : {sizeof block, size_t{1}})
        while (::write(fd, block, n) > 0) {
        }
    ::close(fd);

    SimProcess sim(sim_path(), {"--seed", "3"});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    Runner gw({"run", "--config", tmp.write("gw.json", config_json(meters, db)), "--cycles", "3",
               "--json"});
    const int status = gw.finish(20000);
    umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(gw.named("record").size(), 3u) << "the run did not poll";
    bool said = false;
    for (const auto& e : gw.named("error"))
        said = said ||
               e["message"].asString().find("not stored until there is room") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(status, 1) << "records were not stored";
}
}  // namespace
