// The runner's lines: reconnecting, retries, the back-off of a dead meter,
// the frame trace, ports held by one runner, and the scan of a line.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_support.h"

namespace {
int records_of(const Runner& gw, int device) {
    int n = 0;
    for (const auto& r : gw.named("record")) n += r["device_id"].asInt() == device;
    return n;
}

// The meter's last counters event (the one at the end of the run).
Json::Value counters_of(const Runner& gw, int device) {
    Json::Value last;
    for (const auto& c : gw.named("counters"))
        if (c["device_id"].asInt() == device) last = c;
    return last;
}

// The simulator killed under a running cycle and started again on the same
// address: the runner connects again, and every record is the meter's.
TEST(EndToEndLines, ADroppedConnectionIsMadeAgainWithoutABadRecord) {
    for (Link link : {Link::Tcp, Link::RtuTcp}) {
        SCOPED_TRACE(link_name(link));
        TempDir tmp;
        const Registers profile = distinct_profile();
        const std::string file = tmp.write("p.json", profile_json(profile));
        auto sim = std::make_unique<SimProcess>(sim_path(), on_link(link, {"--profile", file}));
        const std::string port = sim->port();
        Runner gw({"run", "--config", tmp.write("gw.json", one_meter_json(port)), "--json"});
        ASSERT_TRUE(gw.wait_for("record", "device_id", "1", 10000));
        sim->process().signal(SIGKILL);
        sim->process().wait(5000);
        ASSERT_TRUE(gw.wait_for("error", "device_id", "1", 10000));
        const int before = records_of(gw, 1);
        const std::string address = port.substr(port.find("://") + 3);
        sim = std::make_unique<SimProcess>(
            sim_path(), std::vector<std::string>{
                            "--profile", file, link == Link::Tcp ? "--tcp" : "--rtu-tcp", address});
        ASSERT_TRUE(gw.wait_for([&](const Json::Value&) { return records_of(gw, 1) >= before + 3; },
                                20000));
        gw.stop(SIGTERM);
        EXPECT_EQ(gw.finish(10000), 0);
        for (const auto& r : gw.named("record"))
            EXPECT_EQ(record_words(r["hex"].asString()), expected_words(profile));
        bool lost = false;
        for (const auto& e : gw.named("error"))
            lost |= e["message"].asString().find(port) != std::string::npos;
        EXPECT_TRUE(lost) << "errors name the port";
    }
}

// With "retries", a spoilt reply is asked again; what still fails says so
// and is counted under its kind.
TEST(EndToEndLines, RetriesAreCountedAndNamed) {
    TempDir tmp;
    const Registers profile = distinct_profile();
    SimProcess sim(sim_path(), {"--profile", tmp.write("p.json", profile_json(profile)), "--seed",
                                "5", "--fault", "crc:0.4"});
    Json::Value meters;
    Json::Value m = meter_config(sim.port());
    m["retries"] = 2;
    // Each bad reply is followed by a time-out of silence, and a bad reply
    // right after a cycle throws that cycle away: short waits keep it quick.
    m["timeout_ms"] = 200;
    meters.append(m);
    Runner gw(
        {"run", "--config", tmp.write("gw.json", config_json(meters)), "--cycles", "6", "--json"});
    ASSERT_EQ(gw.finish(60000), 0);
    const Json::Value c = counters_of(gw, 1);
    EXPECT_GT(c["retries"].asInt(), 0);
    EXPECT_EQ(c["errors_by_kind"]["crc"].asInt(), c["errors"].asInt());
    // Every error is an exchange that failed after its retries, or a cycle
    // thrown away because a bad reply came before the line proved quiet.
    EXPECT_EQ(c["errors"].asInt() + c["discarded_cycles"].asInt(),
              static_cast<int>(gw.named("error").size()));
    for (const auto& e : gw.named("error")) {
        const std::string text = e["message"].asString();
        if (text.rfind("cycle discarded", 0) == 0) continue;
        EXPECT_NE(text.find("bad CRC in the reply (after 2 retries)"), std::string::npos) << text;
    }
    for (const auto& r : gw.named("record"))
        EXPECT_EQ(record_words(r["hex"].asString()), expected_words(profile));
}

// With "prove_quiet" a round's last cycle is proven by one short read
// rather than held for the meter's time-out: one cycle of a meter given a
// minute to answer ends the run at once, its record right.
TEST(EndToEndLines, AShortReadProvesTheRoundsLastCycleQuiet) {
    TempDir tmp;
    const Registers profile = distinct_profile();
    SimProcess sim(sim_path(), {"--profile", tmp.write("p.json", profile_json(profile))});
    Json::Value meters;
    Json::Value m = meter_config(sim.port());
    m["timeout_ms"] = 60000;
    meters.append(m);
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(config_json(meters, {}, 120000), doc));
    doc["prove_quiet"] = true;
    Runner gw({"run", "--config", tmp.write("gw.json", Json::FastWriter().write(doc)), "--cycles",
               "1", "--json"});
    // Held for its time-out, the cycle would end the run after a minute.
    ASSERT_EQ(gw.finish(30000), 0);
    ASSERT_EQ(gw.named("record").size(), 1u);
    EXPECT_EQ(record_words(gw.named("record")[0]["hex"].asString()), expected_words(profile));
    EXPECT_EQ(counters_of(gw, 1)["discarded_cycles"].asInt(), 0);
}

// A dead slave beside a live one: after three failed polls in a row it is
// polled every 2, 4, 8, ... rounds, so the live meter keeps the line.
TEST(EndToEndLines, ADeadMeterIsPolledLessAndLessOften) {
    struct Case {
        int backoff_after;
        int most_dead_polls;  // while the live meter completes 20 cycles
    };
    for (const Case& c : {Case{0, 22}, Case{3, 7}}) {
        SCOPED_TRACE("backoff_after " + std::to_string(c.backoff_after));
        TempDir tmp;
        SimProcess sim(sim_path());
        Json::Value meters;
        for (int slave : {1, 2}) {
            Json::Value m = meter_config(sim.port(), slave);
            m["slave"] = slave;
            m["timeout_ms"] = 100;
            meters.append(m);
        }
        Json::Value doc;
        Json::Reader().parse(config_json(meters), doc);
        doc["backoff_after"] = c.backoff_after;
        Runner gw(
            {"run", "--config", tmp.write("gw.json", Json::FastWriter().write(doc)), "--json"});
        ASSERT_TRUE(
            gw.wait_for([&](const Json::Value&) { return records_of(gw, 1) >= 20; }, 30000));
        gw.stop(SIGTERM);
        ASSERT_EQ(gw.finish(10000), 0);
        const Json::Value live = counters_of(gw, 1), dead = counters_of(gw, 2);
        const int rounds = live["cycles"].asInt();
        const int polled = dead["requests"].asInt();
        EXPECT_EQ(dead["cycles"].asInt(), 0);
        EXPECT_NEAR(dead["errors"].asInt(), polled, 1);  // the stop may cut one short
        EXPECT_LE(polled, c.most_dead_polls) << rounds << " rounds";
        if (c.backoff_after == 0) {
            EXPECT_GE(polled, rounds - 1);
        }
        EXPECT_NEAR(polled + dead["skipped_polls"].asInt(), rounds, 1);
    }
}

TEST(EndToEndLines, TheTraceShowsEveryFrame) {
    TempDir tmp;
    SimProcess sim(sim_path());
    Runner gw({"run", "--config", tmp.write("gw.json", one_meter_json(sim.port())), "--cycles", "1",
               "--json", "--trace"});
    ASSERT_EQ(gw.finish(20000), 0);
    const auto trace = gw.named("trace");
    ASSERT_EQ(trace.size(), 12u);
    EXPECT_EQ(trace[0]["direction"].asString(), "sent");
    EXPECT_EQ(trace[0]["port"].asString(), sim.port());
    EXPECT_EQ(trace[0]["hex"].asString(), "010300020004e5c9");  // 4 registers from 2
    EXPECT_EQ(trace[1]["direction"].asString(), "received");
    EXPECT_EQ(trace[1]["hex"].asString().substr(0, 6), "010308");
    for (size_t i = 1; i < trace.size(); ++i)
        EXPECT_GE(trace[i]["us"].asInt64(), trace[i - 1]["us"].asInt64());
}

// A second runner on a port in use is refused at once, naming the holder.
TEST(EndToEndLines, APortInUseIsRefusedToASecondRunner) {
    TempDir tmp;
    SimProcess sim(sim_path());
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    Runner gw({"run", "--config", cfg, "--json"});
    ASSERT_TRUE(gw.wait_for("record", "device_id", "1", 10000));
    const Finished second =
        run_program({gw_path(), "run", "--config", cfg, "--json", "--cycles", "1"}, 3000);
    EXPECT_NE(second.out.find("is in use by pid"), std::string::npos) << second.out;
    gw.stop(SIGTERM);
    EXPECT_EQ(gw.finish(10000), 0);
}

TEST(EndToEndLines, ScanFindsTheSlavesThatAnswer) {
    SimProcess sim(sim_path(), {"--slave", "5"});
    struct Case {
        const char* slaves;
        int status;
        const char* out;
    };
    const Case cases[] = {
        {"3-6", 0, "slave 5 answers at 9600 baud 8N1\n"},
        {"5", 0, "slave 5 answers at 9600 baud 8N1\n"},
        {"1-2", 1, ""},
        {"0-3", 2, ""},
        {"7-6", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slaves);
        const Finished f = run_program(
            {gw_path(), "scan", "--port", sim.port(), "--slaves", c.slaves, "--timeout-ms", "100"});
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.out, c.out);
    }
}
}  // namespace
