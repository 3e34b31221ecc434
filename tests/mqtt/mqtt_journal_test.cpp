// What `run` writes to its journal at the default level, as the service
// starts it (no --json): a site of five meters and an uplink says next to
// nothing while it is healthy, and a broker outage a few lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "broker.h"
#include "e2e_support.h"
#include "uplink_site.h"

namespace {
std::vector<std::string> lines_in(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

size_t count_having(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

bool lines_until(const std::string& path,
                 const std::function<bool(const std::vector<std::string>&)>& ok, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (ok(lines_in(path))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok(lines_in(path));
}

std::string joined(const std::vector<std::string>& lines, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// Five meters polled once a second: 10 lines an hour at the most, so
// none in the steady minute-less stretch measured here, the start and the
// stop included in the 10. A broker away for a while: said when it goes
// and when it is back (3 lines at the most), however often the uplink
// tries meanwhile.
TEST(RunJournalLines, AHealthySiteAndABrokerOutageAtInfo) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site(5);
    const std::string cfg = tmp.write(
        "gw.json", site_config(site.meters(), broker, tmp.path("h.db"), Json::Value(), 1000));
    const std::string log = tmp.path("journal.txt");
    Runner gw({"run", "--config", cfg}, log);
    ASSERT_TRUE(lines_until(
        log,
        [](const auto& l) {
            return count_having(l, "(fresh)") == 5 && count_having(l, "mqtt: connected") == 1;
        },
        20000))
        << joined(lines_in(log));
    const auto connected_at = std::chrono::steady_clock::now();
    const size_t started = lines_in(log).size();
    const auto steady = std::chrono::seconds(std::getenv("CI") ? 10 : 20);
    std::this_thread::sleep_for(steady);
    // 10 lines an hour, counted over the stretch: none.
    const size_t allowed = static_cast<size_t>(10 * steady.count() / 3600);
    EXPECT_LE(lines_in(log).size() - started, allowed) << joined(lines_in(log), started);

    const size_t before_outage = lines_in(log).size();
    broker.stop();
    ASSERT_TRUE(lines_until(
        log, [](const auto& l) { return count_having(l, "mqtt: dropped") == 1; }, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(8));  // several attempts to reconnect
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(lines_until(
        log, [](const auto& l) { return count_having(l, "mqtt: caught_up") == 1; }, 30000))
        << joined(lines_in(log), before_outage);
    // Connected again within the minute of the first connect: said with its
    // count when that minute is over.
    std::this_thread::sleep_until(connected_at + std::chrono::seconds(62));
    const auto outage = lines_in(log);
    EXPECT_EQ(count_having(outage, "mqtt: connected"), 2u) << joined(outage);
    EXPECT_LE(outage.size() - before_outage, 3u) << joined(outage, before_outage);

    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(20000), 0);
    const auto all = lines_in(log);
    EXPECT_LE(all.size() - (outage.size() - before_outage), 10u) << joined(all);
    EXPECT_EQ(count_having(all, "record"), 0u) << "each cycle's lines only at debug";
}
}  // namespace
