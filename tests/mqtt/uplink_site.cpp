/*
 * Sets up the simulated site and the runner's configuration for the broker tests, and checks
 * afterwards what reached a subscriber. The meters take their ids from the order of the
 * simulators, and those ids come back as the device_id of the record messages. Arrival is judged
 * by comparing the seqs parsed from those messages with the newest seq in the history database.
 * Progress during a run is read from the runner's own events instead.
 */
#include "uplink_site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "gw/outputs/history_output.h"

using namespace kovrin::gw;

Json::Value json_of(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

Site::Site(int count) {
    for (int i = 0; i < count; ++i)
        sims.push_back(std::make_unique<SimProcess>(
            sim_path(), std::vector<std::string>{"--seed", std::to_string(i + 1)}));
}

// Needs the simulators running, as their ports go into the result. The first one becomes meter 1,
// not 0.
Json::Value Site::meters() const {
    Json::Value out;
    for (size_t i = 0; i < sims.size(); ++i) {
        Json::Value m = meter_config(sims[i]->port(), static_cast<int>(i + 1));
        m["signals"][kOverVoltage]["config"] = 1;
        m["signals"][kOverVoltage]["threshold"] = 240.0;
        out.append(m);
    }
    return out;
}

std::string site_config(const Json::Value& meters, const Broker& broker, const std::string& history,
                        const Json::Value& extra, int interval_ms) {
    Json::Value doc = json_of(config_json(meters, history, interval_ms));
    doc["gateway_id"] = "site";
    doc["mqtt"]["url"] = broker.url();
    doc["mqtt"]["discovery"] = false;
    // Written last, so a key in `extra` replaces the url or discovery set above; a null `extra`
    // has no members and changes nothing.
    for (const auto& k : extra.getMemberNames()) doc["mqtt"][k] = extra[k];
    return Json::FastWriter().write(doc);
}

bool mqtt_state(const Json::Value& e, const std::string& state) {
    return e["event"].asString() == "mqtt" && e["state"].asString() == state;
}

bool stored(Runner& gw, size_t n, int timeout_ms) {
    // The goal counts on from the history events already there: with 30 of them and n = 10 it
    // waits for 40.
    const size_t want = gw.named("history").size() + n;
    return gw
        .wait_for([&](const Json::Value&) { return gw.named("history").size() >= want; },
                  timeout_ms)
        .has_value();
}

uint64_t records_sent(const Runner& gw) {
    uint64_t n = 0;
    // The largest count in one event, not a sum over uplinks.
    for (const auto& e : gw.named("mqtt")) n = std::max<uint64_t>(n, e["published"].asUInt64());
    return n;
}

std::map<int, std::vector<int64_t>> record_seqs(const std::vector<Received>& got) {
    std::map<int, std::vector<int64_t>> out;
    for (const auto& r : got) {
        // The length test comes first: on a shorter topic size() - 7 would wrap round and
        // compare() would throw.
        if (r.topic.size() < 7 || r.topic.compare(r.topic.size() - 7, 7, "/record") != 0) continue;
        const Json::Value v = json_of(r.payload);
        out[v["device_id"].asInt()].push_back(v["seq"].asInt64());
    }
    return out;
}

void expect_every_row_in_order(const std::string& db, const Subscriber& sub,
                               std::vector<int> devices) {
    HistoryStore h(db, true);
    // The subscriber may still be reconnecting: what the broker holds for it
    // comes when it is back.
    auto all_there = [&](const std::map<int, std::vector<int64_t>>& arrived) {
        for (int d : devices) {
            auto it = arrived.find(d);
            const std::set<int64_t> seen(
                it == arrived.end() ? std::set<int64_t>()
                                    : std::set<int64_t>(it->second.begin(), it->second.end()));
            // Distinct seqs are counted, so a repeat cannot stand in for a gap: 1, 2, 2 is still
            // short of a newest of 3.
            if (static_cast<int64_t>(seen.size()) < h.newest_seq(d)) return false;
        }
        return true;
    };
    auto arrived = record_seqs(sub.received());
    for (int i = 0; i < 300 && !all_there(arrived); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        arrived = record_seqs(sub.received());
    }
    for (int d : devices) {
        SCOPED_TRACE("meter " + std::to_string(d));
        const int64_t newest = h.newest_seq(d);
        // Without a stored row there would be nothing to compare.
        ASSERT_GT(newest, 0);
        std::vector<int64_t> first;
        std::set<int64_t> seen;
        auto it = arrived.find(d);
        ASSERT_NE(it, arrived.end());
        // Keeps first arrivals only: 1, 2, 3, 2, 4 becomes 1, 2, 3, 4 and passes, while 1, 3, 2
        // stays out of order and fails.
        for (int64_t s : it->second)
            if (seen.insert(s).second) first.push_back(s);
        std::vector<int64_t> expected, missing;
        for (int64_t s = 1; s <= newest; ++s) {
            expected.push_back(s);
            if (!seen.count(s)) missing.push_back(s);
        }
        std::string gaps;
        for (int64_t s : missing) gaps += " " + std::to_string(s);
        EXPECT_EQ(first, expected) << "newest " << newest << ", missing:" << gaps;
    }
}
