// A simulated site publishing to the tests' brokers, and what their
// subscribers received of it: shared by the uplink's broker tests.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "e2e_support.h"

#define REQUIRE_BROKER() \
    if (mosquitto_program().empty()) GTEST_SKIP() << "mosquitto is not installed"

constexpr const char* kOverVoltage = "110200010010";
constexpr const char* kPrefix = "kovrin/site";

Json::Value json_of(const std::string& text);

// A site of `count` meters, each on a simulator of its own.
struct Site {
    explicit Site(int count = 2);
    Json::Value meters() const;
    std::vector<std::unique_ptr<SimProcess>> sims;
};

// The runner's configuration: gateway "site", one uplink to `broker`
// without discovery, `extra` keys added to it.
std::string site_config(const Json::Value& meters, const Broker& broker, const std::string& history,
                        const Json::Value& extra = Json::Value(), int interval_ms = 50);

bool mqtt_state(const Json::Value& e, const std::string& state);

// Waits for `n` more stored records while reading the runner's events.
bool stored(Runner& gw, size_t n, int timeout_ms);

// Record messages a runner sent, repeats included (its counters grow).
uint64_t records_sent(const Runner& gw);

// The seq of each record message per meter, in arrival order.
std::map<int, std::vector<int64_t>> record_seqs(const std::vector<Received>& got);

// Every stored row of every meter arrived: first arrivals 1, 2, ... newest,
// no gap, in order; a repeat is of a record seen already.
void expect_every_row_in_order(const std::string& db, const Subscriber& sub,
                               std::vector<int> devices);
