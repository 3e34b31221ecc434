// Each fault of the line breaks off the cycle it hits: error events, nothing
// published for it, no answer taken for another request's, and the next
// cycle completes.
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

#include "e2e_support.h"

namespace {
struct FaultCase {
    const char* kind;
    const char* rate;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.kind << ":" << c.rate; }

// The RTU faults, on a serial line and on RTU frames over TCP.
class LineFault : public testing::TestWithParam<std::tuple<Link, FaultCase>> {};

TEST_P(LineFault, BreaksOffOneCycleAndTheNextRecovers) {
    const auto& [link, c] = GetParam();
    TempDir tmp;
    const std::string snaps = tmp.path("snapshots.jsonl");
    // A late reply arrives after the runner has given up on it (300 ms).
    SimProcess sim(sim_path(),
                   on_link(link, {"--seed", "11", "--snapshots", snaps, "--fault",
                                  std::string(c.kind) + ":" + c.rate, "--delay-ms", "450"}));
    Runner gw({"run", "--config", tmp.write("gw.json", one_meter_json(sim.port())), "--cycles", "5",
               "--json"});
    ASSERT_EQ(gw.finish(60000), 0);
    sim.stop();

    const auto errors = gw.named("error");
    EXPECT_FALSE(errors.empty());
    const auto records = gw.named("record");
    ASSERT_EQ(records.size(), 5u);
    // A report per changed text: at most one per completed cycle.
    EXPECT_GE(gw.named("report").size(), 1u);
    EXPECT_LE(gw.named("report").size(), 5u);

    // Every record is one whole snapshot of the meter, in order: no block of
    // a broken cycle, no reply in another request's place.
    const auto snapshots = read_snapshots(snaps);
    size_t next = 0;
    for (const auto& r : records) {
        const auto words = record_words(r["hex"].asString());
        while (next < snapshots.size() && expected_words(snapshots[next]) != words) ++next;
        ASSERT_LT(next, snapshots.size()) << "record matches no snapshot: " << r["hex"];
        ++next;
    }
    // A broken cycle publishes nothing: between an error and the next record
    // a new cycle has started. Every error is a failed exchange, or a
    // completed cycle thrown away because the line was disturbed before it
    // proved quiet.
    const auto counters = gw.named("counters");
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_GT(counters[0]["requests"].asInt(), 30);
    EXPECT_EQ(counters[0]["errors"].asInt() + counters[0]["silent"].asInt() +
                  counters[0]["discarded_cycles"].asInt(),
              static_cast<int>(errors.size()));
    EXPECT_GT(snapshots.size(), records.size());
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, LineFault,
    testing::Combine(testing::Values(Link::Pty, Link::RtuTcp),
                     testing::Values(FaultCase{"silent", "0.15"}, FaultCase{"crc", "0.15"},
                                     FaultCase{"exception", "0.15"}, FaultCase{"short", "0.15"},
                                     FaultCase{"delay", "0.15"}, FaultCase{"wrongslave", "0.15"},
                                     FaultCase{"duplicate", "0.15"}, FaultCase{"stacked", "0.15"})),
    [](const testing::TestParamInfo<std::tuple<Link, FaultCase>>& info) {
        return link_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).kind;
    });
}  // namespace
