// The runner's commands as a user calls them.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {
// Runs each write twice against one simulator, first with its replies left normal, then after
// `refuse on`. The second pass sends the same words again, so the refusal has to come from the
// reply and not from what the registers hold.
TEST_P(OnEveryLink, WriteConfirmedByTheEchoAndRefusedWhenTheEchoDiffers) {
    TempDir tmp;
    SimProcess sim(
        sim_path(),
        on_link(GetParam(), {"--profile", tmp.write("p.json", profile_json(distinct_profile()))}));
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    // `status` and `state` hold for the normal pass only; once the simulator refuses, each case
    // must give status 3 and "refused" instead.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* state;
    };
    // In the first case 4096 is the register and 22100 the value written to it.
    const Case cases[] = {
        {"one register", {"--code", "206", "--words", "4096,22100"}, 0, "confirmed"},
        {"several registers", {"--code", "210", "--words", "4100,1,2,3"}, 0, "confirmed"},
    };
    // The order matters: `refuse on` is never switched off again, so the normal pass has to come
    // first.
    for (bool refuse : {false, true}) {
        if (refuse) {
            ASSERT_EQ(sim.command("refuse on"), "ok");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (refuse ? ", refused" : ""));
            std::vector<std::string> args{gw_path(), "control", "--config", cfg, "--json"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Finished f = run_program(args);
            EXPECT_EQ(f.status, refuse ? 3 : c.status) << f.out;
            Json::Value reply;
            // The search runs from the end, so anything printed before the last control event is
            // left out of the parse.
            ASSERT_TRUE(
                Json::Reader().parse(f.out.substr(f.out.rfind("{\"event\":\"control\"")), reply))
                << f.out;
            // `result` stays 0 even for a refused write; only `state`, `outcome` (1 or 3) and the
            // exit status tell the two passes apart.
            EXPECT_EQ(reply["result"].asInt(), 0);
            EXPECT_EQ(reply["state"].asString(), refuse ? "refused" : c.state);
            EXPECT_EQ(reply["outcome"].asInt(), refuse ? 3 : 1);
        }
    }
}

TEST(EndToEnd, ControlReportsValuesAfterAPoll) {
    TempDir tmp;
    SimProcess sim(sim_path(),
                   {"--profile", tmp.write("p.json", profile_json(distinct_profile()))});
    const Finished f =
        run_program({gw_path(), "control", "--config",
                     tmp.write("gw.json", one_meter_json(sim.port())), "--code", "801", "--poll"});
    ASSERT_EQ(f.status, 0) << f.out;
    // The 20 comes from the profile loaded into the simulator, so finding it shows that the report
    // carries values polled from this meter.
    EXPECT_NE(f.out.find("\"CT\":20"), std::string::npos) << f.out;
}

TEST(EndToEnd, DemoRunsOnASimulatedMeterAndExitsZero) {
    const Finished f = run_program({gw_path(), "demo"}, 30000);
    EXPECT_EQ(f.status, 0) << f.out;
    EXPECT_NE(f.out.find("phase A voltage"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("raised"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("cleared"), std::string::npos) << f.out;
}

TEST(EndToEnd, BadConfigurationStopsWithAClearMessage) {
    TempDir tmp;
    // Well formed, but on a port that does not exist: the plug-in case must still fail with the
    // plug-in's message, not one about the port.
    const std::string meter = R"({"device_id":1,"port":"/dev/kovrin-none"})";
    struct Case {
        const char* name;
        std::string config;  // empty: the file does not exist
        const char* message;
    };
    // The messages are matched as substrings; where one names the meter or the port, that naming
    // is part of what is tested.
    const Case cases[] = {
        {"missing file", "", "cannot open configuration"},
        {"bad JSON", "{\"meters\": [", "not valid JSON"},
        {"port that is no serial line", R"({"meters":[{"device_id":1,"port":"/dev/null"}]})",
         "port /dev/null is not a serial line"},
        {"slave 0", R"({"meters":[{"device_id":1,"port":"/dev/kovrin-none","slave":0}]})",
         "\"slave\" must be from 1 to 247"},
        {"a speed no serial line runs at",
         R"({"meters":[{"device_id":4,"port":"tcp://127.0.0.1:1502","baud":14400}]})",
         "\"baud\" 14400 is not a speed"},
        {"a time-out of days",
         R"({"meters":[{"device_id":4,"port":"tcp://127.0.0.1:1502","timeout_ms":300000000}]})",
         "\"timeout_ms\" must be"},
        {"unknown scheme", R"({"meters":[{"device_id":4,"port":"udp://127.0.0.1:1502"}]})",
         "meter 4: port udp://127.0.0.1:1502: unknown scheme"},
        {"plug-in that will not load",
         std::string(R"({"plugin":"/dev/null","meters":[)") + meter + "]}", "cannot load plug-in"},
    };
    // Counts only the files written: the missing file takes no number, bad JSON becomes c0.json
    // and the plug-in case c6.json.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.config.empty()
                                     ? tmp.path("absent.json")
                                     : tmp.write("c" + std::to_string(n++) + ".json", c.config);
        // Standard error goes with the output, through a shell (and the
        // emulator, when there is one).
        const Finished f = run_program({"/bin/sh", "-c",
                                        "exec $KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" "
                                        "--cycles 1 2>&1",
                                        gw_path(), path});
        // A configuration accepted by mistake would end after its one cycle and show up here as a
        // wrong status or message.
        EXPECT_EQ(f.status, 1) << f.out;
        EXPECT_NE(f.out.find(c.message), std::string::npos) << f.out;
    }
}

TEST(EndToEnd, EveryCommandExplainsItself) {
    for (const char* cmd : {"run", "demo", "control", "read", "history", "scan"}) {
        SCOPED_TRACE(cmd);
        const Finished f = run_program({gw_path(), cmd, "--help"});
        EXPECT_EQ(f.status, 0);
        // `rfind` with position 0 can match only at the very start, so the usage line must be the
        // first thing printed.
        EXPECT_EQ(f.out.rfind(std::string("usage: kovrin-gw ") + cmd, 0), 0u) << f.out;
    }
    EXPECT_EQ(run_program({gw_path(), "--help"}).status, 0);
    // An unknown command gives 2, distinct from the 1 of a bad configuration.
    EXPECT_EQ(run_program({gw_path(), "frobnicate"}).status, 2);
}
}  // namespace
