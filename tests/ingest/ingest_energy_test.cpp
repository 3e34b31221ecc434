// The energy per day of the ingest's per-minute rows against the runner's
// `history --energy` for the same records.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "gw/store/history_store.h"
#include "gw/store/record_payload.h"
#include "ingest/meter_energy.h"
#include "ingest/store_writer.h"
#include "ingest/value_scale.h"
#include "pg_fixture.h"

namespace {
// The line without its gap_s cell: an open day's gap runs up to the time
// each was asked.
std::string without_gap(const std::string& line) {
    const size_t last = line.rfind(',');
    const size_t gap = line.rfind(',', last - 1);
    return line.substr(0, gap) + line.substr(last);
}

std::vector<std::string> lines_without_gap(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(without_gap(text.substr(at, end - at)));
    return out;
}
}  // namespace

TEST(IngestEnergy, PerDayEqualsTheRunnersForTheSameRecords) {
    TempDir t;
    const std::string db = t.path("history.db");
    {
        SimProcess one(sim_path(), {"--seed", "7"}), two(sim_path(), {"--seed", "8"});
        Json::Value meters;
        meters.append(meter_config(one.port(), 1));
        meters.append(meter_config(two.port(), 2));
        const std::string cfg = t.write("gw.json", config_json(meters, db, 100));
        Runner gw({"run", "--config", cfg, "--cycles", "30", "--json"});
        ASSERT_EQ(gw.finish(60000), 0);
    }
    // Every stored record, as the uplink publishes it, into the store.
    std::vector<kovrin::ingest::Message> messages;
    HistoryStore(db, true).each(-1, [&](const StoredRecord& r) {
        messages.push_back({"kovrin/site/" + std::to_string(r.device_id) + "/record",
                            record_payload(r), r.stored_ms, 0});
    });
    ASSERT_GE(messages.size(), 60u);
    TestDatabase tdb;
    kovrin::ingest::StoreWriter w(tdb.conninfo());
    const kovrin::ingest::ValueScale scale(KOVRIN_PLUGIN_PATH);
    w.set_scale([&](const std::vector<unsigned char>& r) { return scale(r); });
    // In two batches, the second first: minutes merge in any order.
    const size_t half = messages.size() / 2;
    w.write({messages.begin() + long(half), messages.end()});
    w.write({messages.begin(), messages.begin() + long(half)});
    EXPECT_EQ(w.db().query("SELECT sum(records) FROM minutes")[0][0],
              std::to_string(messages.size()));

    const Finished runner = run_program({gw_path(), "history", "--db", db, "--energy", "day"});
    ASSERT_EQ(runner.status, 0) << runner.out;
    kovrin::ingest::EnergyRequest req;
    req.gateway = "site";
    req.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    const std::string central = kovrin::ingest::energy_csv(w.db(), req);
    EXPECT_EQ(lines_without_gap(central), lines_without_gap(runner.out)) << central << runner.out;
    // The counters grew: the figures compared are not empty.
    const auto lines = lines_without_gap(central);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].find("1,"), 0u);
    EXPECT_EQ(lines[1].find(",,"), std::string::npos) << lines[1];
}
