// A line's round from its configuration, against rounds measured on the
// simulator and against what each setting must change.
#include "gw/core/line/round_estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovrin::gw;

namespace {
using std::chrono::microseconds;

// Builds a line of meters that differ only in device_id and slave, both counted from 1. The tests
// rely on that likeness when they multiply or divide a round by the number of meters.
std::vector<MeterConfig> line_of(int meters, const std::string& settings_json,
                                 const std::string& port = "/dev/ttyS1") {
    Json::Value settings;
    Json::Reader().parse(settings_json, settings);
    std::vector<MeterConfig> out(meters);
    for (int i = 0; i < meters; ++i) {
        out[i].device_id = i + 1;
        out[i].port = port;
        out[i].settings = settings;
        // Set after the copy, so it replaces a slave given in the JSON, and only in this meter's
        // own settings.
        out[i].settings["slave"] = i + 1;
    }
    return out;
}

double seconds(microseconds t) { return t.count() / 1e6; }

TEST(RoundEstimate, MatchesRoundsMeasuredOnTheSimulatedLine) {
    const struct {
        const char* name;
        int meters;
        const char* settings;
        double measured_s;
    } cases[] = {
        {"40 meters at 2400 baud", 40, R"({"baud": 2400})", 36.4},
        {"40 meters at 9600 baud", 40, R"({"baud": 9600})", 9.163},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double estimate = seconds(estimate_round(line_of(c.meters, c.settings)).answered);
        // Ten per cent of the measured round either way: 36.4 s admits 32.76 to 40.04 s.
        EXPECT_NEAR(estimate, c.measured_s, c.measured_s * 0.1);
    }
}

TEST(RoundEstimate, EachSettingCostsWhatItShould) {
    const double plain = seconds(estimate_round(line_of(1, R"({"baud": 9600})")).answered);
    // The bounds are relative to the plain round, except for TCP. For parity, 180 + 12 * 3.5 = 222
    // characters of one more bit each take 23.1 ms at 9600 baud, inside 20 to 25. For TCP, 180
    // characters of 10 bits at 300 baud would take 6 s, so the limit of 10 ms shows that the baud
    // is ignored.
    const struct {
        const char* name;
        std::vector<MeterConfig> line;
        bool prove_quiet;
        double low_s, high_s;  // the round's bounds
    } cases[] = {
        // 180 bytes and 12 silences of 3.5 characters: 11 bits a character, not 10.
        {"a parity bit", line_of(1, R"({"baud": 9600, "parity": "E"})"), false, plain + 0.020,
         plain + 0.025},
        {"twice the meters", line_of(2, R"({"baud": 9600})"), false, 2 * plain - 1e-6,
         2 * plain + 1e-6},
        {"a pause before each of 6 reads", line_of(1, R"({"baud": 9600, "pause_ms": 10})"), false,
         plain + 0.06 - 1e-6, plain + 0.06 + 1e-6},
        {"the closing read", line_of(1, R"({"baud": 9600})"), true, plain + 0.02, plain + 0.035},
        {"Modbus TCP has no line speed", line_of(1, R"({"baud": 300})", "tcp://127.0.0.1:502"),
         false, 0.001, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double round = seconds(estimate_round(c.line, c.prove_quiet).answered);
        EXPECT_GE(round, c.low_s);
        EXPECT_LE(round, c.high_s);
    }
}

TEST(RoundEstimate, ASilentMeterCostsItsTriesOfTimeOutAndLateWindow) {
    // Two tries of 500 ms and a late window of 1 s each, instead of a cycle.
    const auto line = line_of(3, R"({"baud": 19200, "timeout_ms": 500, "retries": 1})");
    const RoundEstimate r = estimate_round(line);
    // The three meters are alike, so a third of the round is one meter's cycle. A silent meter
    // takes that out of the round and puts 2 * (0.5 + 1.0) = 3.0 s in.
    const double cycle = seconds(r.answered) / 3;
    EXPECT_NEAR(seconds(r.one_silent), seconds(r.answered) - cycle + 3.0, 0.02);
}

}  // namespace
