// The runner on a filesystem another program filled to the last byte (a
// tmpfs of 4 MiB; mounting needs root, else the test is skipped), with a
// history that holds no room for its journal: it polls and prints, and
// says what it could not store.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "full_disk.h"

namespace {
TEST(FullDisk, ARunWhoseHistoryCannotOpenForRoomPollsAndSaysSo) {
    TempDir tmp;
    FullDiskHistory disk(tmp.path("disk"), 1);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.why_not();
    SimProcess sim(sim_path(), {"--seed", "3"});
    Json::Value meters;
    meters.append(meter_config(sim.port()));
    Runner gw({"run", "--config", tmp.write("gw.json", config_json(meters, disk.db())), "--cycles",
               "3", "--json"});
    const int status = gw.finish(20000);
    EXPECT_EQ(gw.named("record").size(), 3u) << "the run did not poll";
    bool said = false;
    for (const auto& e : gw.named("error"))
        said = said ||
               e["message"].asString().find("not stored until there is room") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(status, 1) << "records were not stored";
}
}  // namespace
