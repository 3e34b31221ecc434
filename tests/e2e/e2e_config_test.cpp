// `check` and `run` on configurations that cannot be run: both refuse each
// one with the same reason, and `check` never calls it usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace {
// One meter on a port that is not there (a run would wait for it).
std::string with_meter(const std::string& meter_extra, const std::string& top_extra = {}) {
    // The text is pasted together rather than built as a Json::Value, because some cases need what
    // such a value cannot hold, such as a key given twice. Each comma is added only when its extra
    // part is there: with "retries":11 the meter becomes
    // {"device_id":1,"port":"/dev/ttyS9","retries":11}, and with two empty parts the result is
    // still valid JSON.
    return "{" + top_extra + (top_extra.empty() ? "" : ",") +
           R"("meters":[{"device_id":1,"port":"/dev/ttyS9")" +
           (meter_extra.empty() ? "" : "," + meter_extra) + "}]}";
}

// One row of the table: the name labels a failure in the trace, and the reason is looked for in
// the output of both commands, so it has to be wording that they share.
struct Refused {
    const char* name;
    std::string config;  // the file's text; HERE is the test's folder
    const char* reason;  // part of the message
};

// Replaces every HERE, searching from the start again after each replacement. The folder's own
// path must therefore not contain HERE, or the loop would keep finding what it has just put in.
// With the folder /tmp/t, HERE/gone/history.db becomes /tmp/t/gone/history.db; text without HERE
// comes back unchanged.
std::string placed(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("HERE")) != std::string::npos;) text.replace(at, 4, dir);
    return text;
}

// Runs `kovrin-gw ARGS` with standard error in the output.
Finished gw(const std::string& args) {
    // The arguments become part of a shell script, so a caller has to quote paths itself. Because
    // of exec, the status returned is that of the program and not of a shell around it.
    return run_program(
        {"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER '" + gw_path() + "' " + args + " 2>&1"});
}

// These two strings must stay above kRefused: objects at namespace scope are initialised in the
// order they are defined in a file, and the table copies their text while it is being built.
const std::string kTopic70k(70000, 'g');
// One character more than the 64 that a name may have, so it tests the exact edge of the limit.
const std::string kName65(65, 'n');

const std::vector<Refused> kRefused = {
    {"retries above 10", with_meter(R"("retries":11)"), "\"retries\" must be from 0 to 10"},
    {"no confirm cycles",
     with_meter(R"("signals":{"110200010010":{"config":1,"confirm_cycles":0}})"),
     "signals.110200010010.confirm_cycles must be an integer from 1 to 1000"},
    {"confirm cycles as text",
     with_meter(R"("signals":{"110200010010":{"config":1,"confirm_cycles":"3"}})"),
     "signals.110200010010.confirm_cycles must be an integer from 1 to 1000"},
    {"confirm cycles beyond the limit",
     with_meter(R"("signals":{"110200010010":{"config":1,"confirm_cycles":1001}})"),
     "signals.110200010010.confirm_cycles must be an integer from 1 to 1000"},
    {"a slip in confirm cycles",
     with_meter(R"("signals":{"110200010010":{"config":1,"confirm_cycle":3}})"),
     "did you mean \"confirm_cycles\""},
    {"negative retries", with_meter(R"("retries":-1)"), "\"retries\" must be from 0 to 10"},
    {"retries beyond int", with_meter(R"("retries":4294967296)"), "\"retries\" must be an integer"},
    {"five data bits", with_meter(R"("data_bits":5)"), "\"data_bits\" must be from 7 to 8"},
    {"six data bits", with_meter(R"("data_bits":6)"), "\"data_bits\" must be from 7 to 8"},
    {"nine data bits", with_meter(R"("data_bits":9)"), "\"data_bits\" must be from 7 to 8"},
    {"no stop bit", with_meter(R"("stop_bits":0)"), "\"stop_bits\" must be from 1 to 2"},
    {"three stop bits", with_meter(R"("stop_bits":3)"), "\"stop_bits\" must be from 1 to 2"},
    {"one and a half stop bits", with_meter(R"("stop_bits":1.5)"),
     "\"stop_bits\" must be an integer"},
    {"rs485 as text", with_meter(R"("rs485":"yes")"), "\"rs485\" must be an object"},
    {"rs485 as list", with_meter(R"("rs485":["up"])"), "\"rs485\" must be an object"},
    {"rts sideways", with_meter(R"("rs485":{"rts":"left"})"), "\"rts\" must be \"up\" or"},
    {"rts as number", with_meter(R"("rs485":{"rts":1})"), "\"rts\" must be \"up\" or"},
    {"negative rts delay", with_meter(R"("rs485":{"delay_us":-1})"),
     "\"delay_us\" must be an integer from 0 to 1000000"},
    {"rts delay above a second", with_meter(R"("rs485":{"delay_us":1000001})"),
     "\"delay_us\" must be an integer from 0 to 1000000"},
    {"history at the root", with_meter("", R"("history":"/")"), "is not a regular file"},
    {"history in the kernel's memory", with_meter("", R"("history":"/proc/self/mem")"),
     "is not a regular file"},
    {"history on a device", with_meter("", R"("history":"/dev/null")"), "is not a regular file"},
    {"history in a missing folder", with_meter("", R"("history":"HERE/gone/history.db")"),
     "gone\" does not exist"},
    {"text after the object", with_meter("") + " xyz", "Line 1, Column"},
    {"two documents", with_meter("") + "\n" + with_meter(""), "Line 2, Column 1"},
    {"a key given twice", with_meter(R"("device_id":2)"), "Duplicate key: 'device_id'"},
    {"NUL inside the port", R"({"meters":[{"device_id":1,"port":"/dev/tty\u0000S0"}]})",
     "\"/dev/tty\\u0000S0\" holds a character that is not printable"},
    {"NUL inside an unknown key", with_meter("", R"("his\u0000tory":"h.db")"),
     "unknown key \"his\\u0000tory\""},
    {"NUL inside the gateway id", with_meter("", R"("gateway_id":"x\u0000y")"),
     "\"gateway_id\" \"x\\u0000y\" holds a character"},
    {"gateway id of 70000 characters", with_meter("", "\"gateway_id\":\"" + kTopic70k + "\""),
     "is 70000 characters long, more than 64"},
    {"gateway id of two levels", with_meter("", R"("gateway_id":"a/b")"), "holds '/'"},
    {"gateway id with a wildcard", with_meter("", R"("gateway_id":"a+")"), "holds '+'"},
    {"a name that is a number", with_meter(R"("name":7)"), "meters[0].name must be a string"},
    {"an empty name", with_meter(R"("name":"")"), "meters[0].name \"\" is empty"},
    {"a name of 65 characters", with_meter("\"name\":\"" + kName65 + "\""),
     "is 65 characters long, more than 64"},
    {"a name with a line break", with_meter(R"("name":"Main\nincomer")"),
     "meters[0].name \"Main\\u000aincomer\" holds a character that is not printable"},
    {"a location as a list", with_meter(R"("location":["A"])"),
     "meters[0].location must be a string"},
    {"a location with a tab", with_meter(R"("location":"Panel\tA")"),
     "meters[0].location \"Panel\\u0009A\" holds a character that is not printable"},
    {"a slip in the name key", with_meter(R"("nmae":"Incomer")"), "did you mean \"name\""},
    {"a slip in the location key", with_meter(R"("loaction":"Panel A")"),
     "did you mean \"location\""},
    {"client id with a NUL",
     with_meter("", R"("mqtt":{"url":"mqtt://127.0.0.1:1","client_id":"k\u0000"})"),
     "\"client_id\" \"k\\u0000\" holds a character"},
    {"topic prefix with a control character",
     with_meter("", R"("mqtt":{"url":"mqtt://127.0.0.1:1","topic_prefix":"site/a\tb"})"),
     "the level \"a\\u0009b\" holds"},
};

// A usable configuration goes first, as a control for the rest: it shows that the common text is
// accepted although its port does not exist, so a later refusal comes from what the row changed.
TEST(ConfigAgreement, CheckAndRunRefuseTheSameConfigurationsForTheSameReason) {
    const TempDir dir;
    // Ten retries is the highest number allowed, the counterpart of the first row's 11.
    const std::string usable = dir.write("usable.json", with_meter(R"("retries":10)"));
    const Finished base = gw("check --config '" + usable + "'");
    ASSERT_EQ(base.status, 0) << base.out;
    // Proves that check really prints this phrase; otherwise its absence in the loop below would
    // mean nothing.
    ASSERT_NE(base.out.find("configuration usable"), std::string::npos) << base.out;
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(c.name);
        // The same file is written anew for each row, and both commands read it before the next
        // row replaces it.
        const std::string file = dir.write("refused.json", placed(c.config, dir.path("")));
        const Finished check = gw("check --config '" + file + "'");
        const Finished run = gw("run --cycles 1 --config '" + file + "'");
        // These checks are EXPECT and not ASSERT, so one row that disagrees does not keep the
        // remaining rows from being tried.
        EXPECT_EQ(check.status, 1) << check.out;
        // Status 1 alone is not enough: check must also not print its verdict of usable before or
        // after giving the reason.
        EXPECT_EQ(check.out.find("configuration usable"), std::string::npos) << check.out;
        EXPECT_NE(check.out.find(c.reason), std::string::npos) << check.out;
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
    }
}
}  // namespace
