// The control socket's feed: each subscriber's own bounded queue, the state
// a new subscriber gets first, the status it answers; and the events read
// back from their JSON lines, as an attached `watch` reads them.
#include "gw/core/control/control_feed.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "framework/error_kind.h"
#include "gw/core/events/event_parse.h"
#include "gw/core/events/event_text.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {
GwConfig two_meters() {
    GwConfig c;
    c.interval_ms = 1000;
    for (int id : {1, 2}) {
        MeterConfig m;
        m.device_id = id;
        m.port = "/dev/ttyS" + std::to_string(id - 1);
        m.name = "M" + std::to_string(id);
        m.location = "Room " + std::to_string(id);
        c.meters.push_back(m);
    }
    return c;
}

Event status(int device, const char* state) { return Event(device, StatusBody{"", state}); }

Json::Value parsed(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// A subscriber that does not read loses lines of its own queue only, and
// its next take says how many; one that keeps reading loses none.
TEST(ControlFeed, ASlowSubscriberDropsAloneAndIsTold) {
    ControlFeed feed(two_meters(), nullptr);
    const int slow = feed.subscribe(3);
    const int quick = feed.subscribe(3);
    size_t quick_got = 0;
    for (int i = 0; i < 10; ++i) {
        feed.write({Event(1, ErrorBody{"e" + std::to_string(i)})});
        quick_got += feed.take(quick).size();
    }
    EXPECT_EQ(quick_got, 10u);
    const auto lines = feed.take(slow);
    ASSERT_EQ(lines.size(), 4u);
    const Json::Value note = parsed(lines[0]);
    EXPECT_EQ(note["event"].asString(), "warning") << lines[0];
    EXPECT_NE(note["message"].asString().find("7 events dropped"), std::string::npos) << lines[0];
    EXPECT_EQ(parsed(lines[1])["message"].asString(), "e0");
    EXPECT_TRUE(feed.take(slow).empty());
    EXPECT_FALSE(feed.waiting(slow));
    feed.unsubscribe(slow);
    feed.write({Event(1, ErrorBody{"after"})});
    EXPECT_TRUE(feed.take(slow).empty());
    EXPECT_EQ(feed.take(quick).size(), 1u);
}

// A new subscriber first gets each meter's latest status, values and
// counters (with the cycles of its newest record), its active alarms and
// the uplinks; a cleared alarm is not among them.
TEST(ControlFeed, ANewSubscriberGetsTheStateFirst) {
    ControlFeed feed(two_meters(), nullptr);
    RecordBody record;
    record.tally.cycles = 7;
    feed.write({status(1, "not_ready"), status(1, "fresh"), Event(1, CountersBody{}),
                Event(1, record), Event(2, AlarmBody{"s1", "t", "1", true}),
                Event(2, AlarmBody{"s2", "t", "1", true}),
                Event(2, AlarmBody{"s1", "t", "0", false}),
                Event(0, UplinkBody{"connected", "", {}, "site"})});
    const int id = feed.subscribe();
    std::vector<std::string> kinds;
    for (const auto& line : feed.take(id)) {
        const Json::Value e = parsed(line);
        kinds.push_back(e["event"].asString() + e["device_id"].asString());
        if (e["event"] == "status") {
            EXPECT_EQ(e["state"].asString(), "fresh");
        } else if (e["event"] == "counters") {
            EXPECT_EQ(e["cycles"].asInt(), 7);
        } else if (e["event"] == "alarm") {
            EXPECT_EQ(e["signal_id"].asString(), "s2");
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"status1", "counters1", "alarm2", "mqtt0"}));
}

// The status names each configured meter, also one never heard of, its
// state and last error; the line's bus load as the lines report it; each
// uplink's state and backlog.
TEST(ControlFeed, StatusNamesEveryMeterAndLine) {
    ControlFeed feed(two_meters(), nullptr, [](int id) { return id == 1 ? 0.25 : 0.5; });
    const auto now = std::chrono::system_clock::now();
    Event record(1, RecordBody{});
    record.ts = now - std::chrono::seconds(3);
    UplinkCounters held;
    held.backlog = 42;
    feed.write({status(1, "fresh"), record, Event(1, ErrorBody{"timeout"}),
                Event(0, UplinkBody{"disconnected", "refused", held, "site"})});
    const Json::Value doc = parsed(feed.status_line(now));
    ASSERT_EQ(doc["meters"].size(), 2u) << doc;
    EXPECT_EQ(doc["meters"][0]["name"].asString(), "M1");
    EXPECT_EQ(doc["meters"][0]["location"].asString(), "Room 1");
    EXPECT_EQ(doc["meters"][0]["last_cycle_age_ms"].asInt(), 3000);
    EXPECT_EQ(doc["meters"][0]["last_error"].asString(), "timeout");
    EXPECT_EQ(doc["meters"][1]["state"].asString(), "not_ready");
    EXPECT_FALSE(doc["meters"][1].isMember("last_cycle_age_ms"));
    ASSERT_EQ(doc["lines"].size(), 2u);
    EXPECT_EQ(doc["lines"][1]["round_ms"].asInt(), 500);
    ASSERT_EQ(doc["uplinks"].size(), 1u) << doc;
    EXPECT_EQ(doc["uplinks"][0]["uplink"].asString(), "site");
    EXPECT_EQ(doc["uplinks"][0]["state"].asString(), "disconnected");
    EXPECT_EQ(doc["uplinks"][0]["backlog"].asInt(), 42);
}

ModbusCounters some_counters() {
    ModbusCounters c;
    c.requests = 12;
    c.replies = 10;
    c.errors = 2;
    c.by_kind[index_of(ErrorKind::Crc)] = 2;
    return c;
}

// Every kind `watch` shows reads back from its JSON line to the same line.
TEST(EventParse, TheKindsReadBackToTheSameLine) {
    ReportNumbers numbers;
    for (size_t i = 0; i < 44; ++i) numbers.numbers.push_back(i % 5 ? i * 1.5 : std::nan(""));
    numbers.updated = "2027-1-4 11:4:3";
    CountersBody counters{{9, some_counters()}, 2, 0.5f, 1, {{"console", 3}}};
    const std::vector<Event> events = {
        Event(1, RecordBody{5156, {1, 2, 0xab}}),
        Event(1, StatusBody{"数据已超时", "stale"}),
        Event(2, ValuesBody{numbers}),
        Event(2, counters),
        Event(1, ErrorBody{"timeout \"x\""}),
        Event(0, WarningBody{"w"}),
        Event(3, AlarmBody{"110200010010", "text", "242.5", true}),
        Event(0, UplinkBody{"connected", "d", {1, 2, 3, 4, 5, 6, 7, 8}, "site"}),
    };
    for (Event e : events) {
        e.ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(1799999999042));
        const std::string line = event_json(e);
        const auto back = event_from_json(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(event_json(*back), line);
    }
    EXPECT_FALSE(event_from_json("{\"ok\":false,\"error\":\"x\"}"));
    EXPECT_FALSE(event_from_json("not json"));
}
}  // namespace
