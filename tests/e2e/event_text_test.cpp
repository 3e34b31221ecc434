// Each kind of event as a JSON line (--json) and as a readable line: what
// every kind carries reaches its text, and nothing of another kind does.
#include "gw/core/event_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "framework/error_kind.h"
#include "gw/core/event.h"
#include "gw/core/json_line.h"

namespace {
// One fixed moment for all cases. Its 123 ms are not zero, and the expected text comes from
// iso_time(kAt), so no time zone is written into the cases.
const std::chrono::system_clock::time_point kAt{std::chrono::milliseconds(1700000000123)};

// Sets only what all kinds share; the other fields keep their defaults until a case fills them.
Event at(EventKind kind, int device) {
    Event e;
    e.kind = kind;
    e.device_id = device;
    e.ts = kAt;
    return e;
}

// The numbers agree with each other: 10 replies and 2 errors make 12 requests, and both errors are
// of kind Crc, which the readable line shows as "2 errors (crc 2)".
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
    // Opens the object but does not close it: `members` must end with the closing brace.
    return std::string("{\"event\":\"") + event + "\",\"device_id\":" + std::to_string(device) +
           ",\"ts\":\"{ts}\"," + members;
}

// An empty `readable` is an expectation too: that kind must give no readable line. The event is
// held by value, so a block can alter its own event for the next case without touching the one
// already added.
struct TextCase {
    const char* name;
    Event event;
    std::string json;
    std::string readable;  // "{clock}" stands for the local time of day
};

// Each block starts from a fresh event, so fields set for one kind cannot leak into another.
// Within a block changes add up: the second case has all fields of the first.
std::vector<TextCase> text_cases() {
    std::vector<TextCase> cases;
    {
        Event e = at(EventKind::Record, 3);
        e.data_id = 5156;
        e.bytes = {0x01, 0xab};
        // Counters and cycles are set although a record's text must not show them; neither
        // expected text mentions them.
        e.counters = some_counters();
        e.cycles = 4;
        cases.push_back({"record", e, line("record", 3, R"("data_id":5156,"hex":"01ab"})"),
                         "meter 3: record 5156 (2 bytes)"});
        // The same event, now reloaded: one more JSON member and one more word, nothing else
        // changed.
        e.reloaded = true;
        cases.push_back({"record reloaded", e,
                         line("record", 3, R"("data_id":5156,"hex":"01ab","reloaded":true})"),
                         "meter 3: record 5156 (2 bytes) reloaded"});
    }
    {
        Event e = at(EventKind::History, 3);
        // 0xff checks that a high byte is not sign-extended, and 0x00 that a zero byte still takes
        // two digits.
        e.bytes = {0xff, 0x00};
        cases.push_back({"history", e, line("history", 3, R"("hex":"ff00"})"), ""});
    }
    {
        Event e = at(EventKind::Loaded, 3);
        e.bytes = {0x10};
        e.reloaded = true;
        cases.push_back({"loaded", e, line("loaded", 3, R"("hex":"10","reloaded":true})"),
                         "meter 3: reloaded the last stored record"});
    }
    {
        Event e = at(EventKind::Threshold, 3);
        e.level = 2;
        e.signal_id = "110200010010";
        e.text = "over voltage";
        e.value = "253.1";
        e.active = true;
        cases.push_back({"threshold", e,
                         line("threshold", 3,
                              R"("level":2,"signal_id":"110200010010","text":"over voltage",)"
                              R"("value":"253.1","active":true})"),
                         ""});
    }
    {
        Event e = at(EventKind::Alarm, 3);
        e.signal_id = "110200010010";
        e.text = "over voltage";
        e.value = "253.1";
        // `active` becomes the words "raised" and "cleared" in an alarm, while a threshold above
        // carries it as true or false. The second space after RAISED puts the signal id in the
        // same column as after "cleared".
        e.active = true;
        cases.push_back(
            {"alarm raised", e,
             line("alarm", 3,
                  R"("signal_id":"110200010010","state":"raised","text":"over voltage",)"
                  R"("value":"253.1"})"),
             "meter 3: ALARM RAISED  110200010010 over voltage (253.1)"});
        e.active = false;
        e.reloaded = true;
        cases.push_back(
            {"alarm cleared, reloaded", e,
             line("alarm", 3,
                  R"("signal_id":"110200010010","state":"cleared","text":"over voltage",)"
                  R"("value":"253.1","reloaded":true})"),
             "meter 3: alarm cleared 110200010010 over voltage (253.1) [reloaded]"});
    }
    {
        Event e = at(EventKind::Report, 3);
        // The text is itself JSON but travels as a string: its quotes must be escaped, and the
        // Chinese characters kept as they are.
        e.text = "{\"A相电压\":\"230.1\"}";
        cases.push_back(
            {"report", e, line("report", 3, R"("text":"{\"A相电压\":\"230.1\"}"})"), ""});
    }
    {
        Event e = at(EventKind::Values, 3);
        // Numbers are named by position: pt, ct, ua_v, ub_v. JSON has no NaN, so the last becomes
        // null. Positions beyond the four given must not appear.
        e.values.numbers = {1, 5, 230.5, std::nan("")};
        e.values.updated = "2023-11-14 22:13:20";
        cases.push_back(
            {"values", e,
             line(
                 "values", 3,
                 R"("values":{"pt":1,"ct":5,"ua_v":230.5,"ub_v":null,"updated":"2023-11-14 22:13:20"}})"),
             "meter 3 {clock}  "});
    }
    {
        Event e = at(EventKind::Status, 3);
        // The text goes out as "status" and the separate word as "state"; the readable line puts
        // the latter in brackets.
        e.text = "数据已超时";
        e.state = "stale";
        cases.push_back({"status", e,
                         line("status", 3, R"("status":"数据已超时","state":"stale"})"),
                         "meter 3: status 数据已超时 (stale)"});
    }
    {
        Event e = at(EventKind::Error, 3);
        e.text = "no reply";
        cases.push_back(
            {"error", e, line("error", 3, R"("message":"no reply"})"), "meter 3: error: no reply"});
        // Warning and error share the "message" member; the event name and the readable prefix
        // tell them apart.
        e.kind = EventKind::Warning;
        e.text = "the line cannot keep up";
        cases.push_back({"warning", e,
                         line("warning", 3, R"("message":"the line cannot keep up"})"),
                         "meter 3: warning: the line cannot keep up"});
    }
    {
        Event e = at(EventKind::Counters, 3);
        e.cycles = 7;
        // JSON lists every error kind, zeros included, while the readable line names just the one
        // that occurred. skipped_polls and bus_load appear in JSON alone.
        e.counters = some_counters();
        e.skipped_polls = 1;
        e.bus_load = 0.25;
        cases.push_back(
            {"counters", e,
             line("counters", 3,
                  R"("cycles":7,"skipped_polls":1,"requests":12,"replies":10,"errors":2,)"
                  R"("silent":1,"retries":3,"errors_by_kind":{"timeout":0,"crc":2,)"
                  R"("exception":0,"malformed":0,"wrong_slave":0,"extra_bytes":0,)"
                  R"("port":0,"other":0},"bus_load":0.25})"),
             "meter 3: 7 cycles, 12 requests, 10 replies, 2 errors (crc 2), "
             "1 silent, 3 retries"});
        e.discarded = 2;
        // An output with no drops is left out, so only mqtt is listed. The case before has neither
        // "discarded_cycles" nor "dropped", and the readable line is the same in both.
        e.drops = {{"stdout", 0}, {"mqtt", 5}};
        cases.push_back(
            {"counters, discarded and dropped", e,
             line("counters", 3,
                  R"("cycles":7,"skipped_polls":1,"requests":12,"replies":10,"errors":2,)"
                  R"("silent":1,"retries":3,"errors_by_kind":{"timeout":0,"crc":2,)"
                  R"("exception":0,"malformed":0,"wrong_slave":0,"extra_bytes":0,)"
                  R"("port":0,"other":0},"bus_load":0.25,"discarded_cycles":2,)"
                  R"("dropped":{"mqtt":5}})"),
             "meter 3: 7 cycles, 12 requests, 10 replies, 2 errors (crc 2), "
             "1 silent, 3 retries"});
    }
    {
        // The trace belongs to a port rather than a meter, and device -1 is still written out.
        Event e = at(EventKind::Trace, -1);
        e.text = "/dev/ttyS1";
        e.value = "sent";
        // Milliseconds turn into whole microseconds: 1.5 is written as 1500.
        e.elapsed_ms = 1.5;
        e.bytes = {0x01, 0x03};
        cases.push_back(
            {"trace", e,
             line("trace", -1, R"("port":"/dev/ttyS1","direction":"sent","us":1500,"hex":"0103"})"),
             ""});
    }
    {
        // The event is called "mqtt" in JSON. Counters left unset here, such as drops and
        // answered, are still written as 0, and the readable line keeps only the state, the detail
        // and the backlog.
        Event e = at(EventKind::Uplink, 0);
        e.text = "connected";
        e.value = "broker:1883";
        e.uplink.connects = 1;
        e.uplink.published = 9;
        e.uplink.delivered = 8;
        e.uplink.backlog = 1;
        cases.push_back(
            {"uplink", e,
             line("mqtt", 0,
                  R"("state":"connected","detail":"broker:1883","connects":1,"drops":0,)"
                  R"("published":9,"delivered":8,"backlog":1,"dropped":0,"requests":0,)"
                  R"("answered":0})"),
             "mqtt: connected (broker:1883), backlog 1"});
    }
    {
        Event e = at(EventKind::Stored, 3);
        e.seq = 41;
        cases.push_back({"stored", e, line("stored", 3, R"("seq":41})"), ""});
    }
    return cases;
}

// Replaces the first mark only. Text without one comes back unchanged, so the test can pass every
// expectation through here, empty ones included.
std::string replaced(std::string text, const std::string& mark, const std::string& by) {
    const auto at = text.find(mark);
    return at == std::string::npos ? text : text.replace(at, mark.size(), by);
}
}  // namespace

TEST(EventText, EachKindKeepsItsFields) {
    // Skips the 11 characters of date and separator and takes the 8 of HH:MM:SS.
    const std::string clock = iso_time(kAt).substr(11, 8);
    for (const TextCase& c : text_cases()) {
        SCOPED_TRACE(c.name);
        // Whole lines are compared, so an extra member, a missing one or a different order fails
        // the case.
        EXPECT_EQ(event_json(c.event), replaced(c.json, "{ts}", iso_time(kAt)));
        EXPECT_EQ(event_readable(c.event), replaced(c.readable, "{clock}", clock));
    }
}
