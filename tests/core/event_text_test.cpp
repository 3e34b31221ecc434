// Each kind of event as a JSON line (--json) and as a readable line: what
// every kind carries reaches its text, and nothing of another kind does.
#include "gw/core/events/event_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "framework/error_kind.h"
#include "gw/core/events/event.h"
#include "gw/core/events/json_line.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {
// Checks both renderings of an event, JSON and readable, against one table. text_cases() pairs an
// event built by at() with its two expected lines, and both tests walk that table, the second time
// with meter names configured. The expected lines carry the marks {ts} and {clock} instead of a
// time, and replaced() fills them from kAt, the instant that at() stamps on the events. The local
// zone of the machine therefore does not matter to the comparison.
const std::chrono::system_clock::time_point kAt{std::chrono::milliseconds(1700000000123)};

// The body is taken by value and moved in, so one body can serve several rows: record and alarm
// are each passed as a copy. Setting ts to kAt is what allows whole lines to be compared.
Event at(int device, EventBody body, bool reloaded = false) {
    Event e(device, std::move(body));
    e.ts = kAt;
    e.reloaded = reloaded;
    return e;
}

// The five totals all differ, so two fields swapped in the output show up. Both errors are filed
// under Crc: the JSON then lists crc 2 beside seven zeros, while the readable line names crc
// alone.
ModbusCounters some_counters() {
    ModbusCounters c;
    c.requests = 12;
    c.replies = 10;
    c.errors = 2;
    c.silent = 1;
    c.retries = 3;
    c.by_kind[index_of(ErrorKind::Crc)] = 2;
    return c;
}

// The JSON line of an event at kAt: "{ts}" stands for the time stamp.
std::string line(const char* event, int device, const std::string& members) {
    // Nothing here closes the object: members must bring its own closing brace. For example,
    // line("stored", 3, ...) with the members "seq":41} gives
    // {"event":"stored","device_id":3,"ts":"{ts}","seq":41}.
    return std::string("{\"event\":\"") + event + "\",\"device_id\":" + std::to_string(device) +
           ",\"ts\":\"{ts}\"," + members;
}

// An empty readable is an expectation too: event_readable must return an empty string for that
// event, as for history, threshold, report, trace and stored.
struct TextCase {
    const char* name;
    Event event;
    std::string json;
    std::string readable;  // "{clock}" stands for the local time of day
};

std::vector<TextCase> text_cases() {
    // The counters inside the record are there to be left out: neither expected line of a record
    // shows them, only its data id and its two bytes.
    const RecordBody record{5156, {0x01, 0xab}, {4, some_counters()}};
    const AlarmBody alarm{"110200010010", "over voltage", "253.1", true};
    // A copy that differs in raised alone, so whatever differs between the raised and cleared
    // lines, apart from the reload mark, comes from that flag.
    AlarmBody cleared = alarm;
    cleared.raised = false;
    CountersBody counters;
    counters.tally = {7, some_counters()};
    counters.skipped_polls = 1;
    counters.bus_load = 0.25;
    CountersBody lost = counters;
    lost.discarded = 2;
    // An output that dropped nothing is left out of the JSON: stdout with 0 does not appear, and
    // "dropped" holds mqtt alone.
    lost.drops = {{"stdout", 0}, {"mqtt", 5}};
    CountersBody late = counters;
    late.late_window_ms = 4500;
    late.widest_late_ms = 3000;
    UplinkCounters uplink;
    uplink.connects = 1;
    uplink.published = 9;
    uplink.delivered = 8;
    uplink.backlog = 1;
    // Left without a closing brace, so that the plain row can add just "}" and the other two can
    // append their own members first.
    const std::string counted =
        R"("cycles":7,"skipped_polls":1,"requests":12,"replies":10,"errors":2,"silent":1,)"
        R"("retries":3,"errors_by_kind":{"timeout":0,"crc":2,"exception":0,"malformed":0,)"
        R"("wrong_slave":0,"extra_bytes":0,"port":0,"other":0},"bus_load":0.25)";
    // Shared by all three counters rows: discarded cycles, drops and late answers reach the JSON
    // but do not change the readable line.
    const std::string counted_text =
        "meter 3: 7 cycles, 12 requests, 10 replies, 2 errors (crc 2), 1 silent, 3 retries";
    // Some rows pin a conversion. The alarm value "253.1" stays as it is in JSON but reads 253.10
    // V in the readable line, next to the signal's label. A NaN voltage becomes null. A trace time
    // of 1.5 comes out as 1500 us. An uplink given no name is called mqtt, and an empty detail
    // leaves no parentheses in the readable line.
    return {
        {"record", at(3, record), line("record", 3, R"("data_id":5156,"hex":"01ab"})"),
         "meter 3: record 5156 (2 bytes)"},
        {"record reloaded", at(3, record, true),
         line("record", 3, R"("data_id":5156,"hex":"01ab","reloaded":true})"),
         "meter 3: record 5156 (2 bytes) reloaded"},
        {"history", at(3, HistoryBody{{0xff, 0x00}}), line("history", 3, R"("hex":"ff00"})"), ""},
        {"loaded", at(3, LoadedBody{{0x10}}, true),
         line("loaded", 3, R"("hex":"10","reloaded":true})"),
         "meter 3: reloaded the last stored record"},
        {"threshold", at(3, ThresholdBody{2, "110200010010", "over voltage", "253.1", true}),
         line("threshold", 3,
              R"("level":2,"signal_id":"110200010010","text":"over voltage",)"
              R"("value":"253.1","active":true})"),
         ""},
        {"alarm raised", at(3, alarm),
         line("alarm", 3,
              R"("signal_id":"110200010010","state":"raised","text":"over voltage",)"
              R"("value":"253.1"})"),
         "meter 3: ALARM RAISED  110200010010 Phase A voltage high (over voltage) 253.10 V"},
        {"alarm cleared, reloaded", at(3, cleared, true),
         line("alarm", 3,
              R"("signal_id":"110200010010","state":"cleared","text":"over voltage",)"
              R"("value":"253.1","reloaded":true})"),
         "meter 3: alarm cleared 110200010010 Phase A voltage high (over voltage) 253.10 V "
         "[reloaded]"},
        {"report", at(3, ReportBody{"{\"A相电压\":\"230.1\"}"}),
         line("report", 3, R"("text":"{\"A相电压\":\"230.1\"}"})"), ""},
        {"values", at(3, ValuesBody{{{1, 5, 230.5, std::nan("")}, "2023-11-14 22:13:20"}}),
         line("values", 3,
              R"("values":{"pt":1,"ct":5,"ua_v":230.5,"ub_v":null,)"
              R"("updated":"2023-11-14 22:13:20"}})"),
         "meter 3 {clock}  "},
        {"status", at(3, StatusBody{"数据已超时", "stale"}),
         line("status", 3, R"("status":"数据已超时","state":"stale"})"),
         "meter 3: status 数据已超时 (stale)"},
        {"error", at(3, ErrorBody{"no reply"}), line("error", 3, R"("message":"no reply"})"),
         "meter 3: error: no reply"},
        {"warning", at(3, WarningBody{"the line cannot keep up"}),
         line("warning", 3, R"("message":"the line cannot keep up"})"),
         "meter 3: warning: the line cannot keep up"},
        {"counters", at(3, counters), line("counters", 3, counted + "}"), counted_text},
        {"counters, discarded and dropped", at(3, lost),
         line("counters", 3, counted + R"(,"discarded_cycles":2,"dropped":{"mqtt":5}})"),
         counted_text},
        {"counters, a late answer seen", at(3, late),
         line("counters", 3, counted + R"(,"late_window_ms":4500,"widest_late_ms":3000})"),
         counted_text},
        {"trace", at(-1, TraceBody{"/dev/ttyS1", true, 1.5, {0x01, 0x03}}),
         line("trace", -1, R"("port":"/dev/ttyS1","direction":"sent","us":1500,"hex":"0103"})"),
         ""},
        {"trace received", at(-1, TraceBody{"/dev/ttyS1", false, 0.25, {}}),
         line("trace", -1, R"("port":"/dev/ttyS1","direction":"received","us":250,"hex":""})"), ""},
        {"uplink", at(0, UplinkBody{"connected", "broker:1883", uplink}),
         line("mqtt", 0,
              R"("uplink":"mqtt","state":"connected","detail":"broker:1883","connects":1,)"
              R"("drops":0,"published":9,"delivered":8,"backlog":1,"dropped":0,"requests":0,)"
              R"("answered":0})"),
         "mqtt: connected (broker:1883), backlog 1"},
        {"named uplink", at(0, UplinkBody{"dropped", "", {}, "central"}),
         line("mqtt", 0,
              R"("uplink":"central","state":"dropped","detail":"","connects":0,"drops":0,)"
              R"("published":0,"delivered":0,"backlog":0,"dropped":0,"requests":0,)"
              R"("answered":0})"),
         "mqtt central: dropped, backlog 0"},
        {"stored", at(3, StoredBody{41}), line("stored", 3, R"("seq":41})"), ""},
    };
}

// Replaces the first occurrence only, and returns a text without the mark unchanged, so the tests
// can call it on every row, empty ones included.
std::string replaced(std::string text, const std::string& mark, const std::string& by) {
    const auto at = text.find(mark);
    return at == std::string::npos ? text : text.replace(at, mark.size(), by);
}
}  // namespace

TEST(EventText, EachKindKeepsItsFields) {
    // Skips the ten characters of the date and the separator, then takes hh:mm:ss. Deriving it
    // from iso_time keeps the expected clock in the same zone as the output.
    const std::string clock = iso_time(kAt).substr(11, 8);
    for (const TextCase& c : text_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(event_json(c.event), replaced(c.json, "{ts}", iso_time(kAt)));
        EXPECT_EQ(event_readable(c.event), replaced(c.readable, "{clock}", clock));
    }
}

// With names configured, a named meter's readable lines name it (its id
// beside the name), a meter without a name keeps its id; JSON lines are
// the same either way.
TEST(EventText, ReadableLinesNameNamedMeters) {
    const std::string clock = iso_time(kAt).substr(11, 8);
    // Meter 4 is listed with an empty name, which must count the same as having no name.
    const MeterNames names{{3, "Incomer"}, {4, ""}};
    for (const TextCase& c : text_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(event_json(c.event), replaced(c.json, "{ts}", iso_time(kAt)));
        const std::string unnamed = replaced(c.readable, "{clock}", clock);
        // Only lines of meter 3 change: "meter 3: error: no reply" becomes "Incomer (3): error: no
        // reply". Events of device 0 or -1 must read as they do without names.
        const std::string named = c.event.device_id == 3 && !unnamed.empty()
                                      ? replaced(unnamed, "meter 3", "Incomer (3)")
                                      : unnamed;
        EXPECT_EQ(event_readable(c.event, names), named);
        // The same event moved to meter 4 must give the same line with the names as without them.
        Event other = c.event;
        other.device_id = 4;
        EXPECT_EQ(event_readable(other, names), event_readable(other));
    }
}
