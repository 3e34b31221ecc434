/*
 * Rebuilds an Event from one JSON line in the form event_json writes. The line must parse as an
 * object with a string "event" and an integer "device_id"; the event's name then picks a row of
 * kReadings, whose function builds the body. The count and number helpers turn an absent or
 * mistyped member into 0 or NaN, because the writer leaves some members out. Calls share nothing
 * but the constant tables.
 */
#include "gw/core/events/event_parse.h"

#include <json/json.h>

#include <cmath>
#include <functional>
#include <memory>

#include "gw/core/line/counter_names.h"
#include "gw/core/plugin/report_values.h"
#include "gw/core/time/time_text.h"

namespace kovrin::gw {

namespace {
// Takes letters of both cases; -1 marks any other character, and bytes_of tests for it before
// shifting.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte: "1f" gives 1 << 4 | 15 = 31. One bad digit empties the whole result
// instead of leaving a shortened record, and a last digit without a partner is not read.
Bytes bytes_of(const Json::Value& v) {
    const std::string text = v.asString();
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

// A member that is absent, negative, fractional or no number counts as 0, so asUInt64 meets just
// values it can convert.
uint64_t count_of(const Json::Value& v) { return v.isUInt64() ? v.asUInt64() : 0; }

// "2027-01-04T16:10:00.123+01:00", to the millisecond.
std::optional<std::chrono::system_clock::time_point> time_of(const std::string& text) {
    const auto s = parse_time_text(text);
    if (!s) return std::nullopt;
    int ms = 0;
    // Digits are added by weight: ".123" gives 100 + 20 + 3. Without a dot ms stays 0, and digits
    // after the third are not read.
    if (const size_t dot = text.find('.'); dot != std::string::npos)
        for (size_t i = dot + 1, scale = 100; i < text.size() && i < dot + 4; ++i, scale /= 10)
            if (text[i] >= '0' && text[i] <= '9') ms += (text[i] - '0') * static_cast<int>(scale);
    return std::chrono::system_clock::time_point(std::chrono::seconds(*s) +
                                                 std::chrono::milliseconds(ms));
}

ReportNumbers numbers_of(const Json::Value& values) {
    ReportNumbers out;
    for (const ReportValueRow& row : report_value_rows()) {
        const Json::Value& v = values[row.key];
        // Every row gets an entry, numeric or not, so that numbers[i] stays with row i, as
        // values_object in event_text.cpp pairs them. The null that json_real writes for a value
        // that is not finite comes back as NaN.
        out.numbers.push_back(v.isNumeric() ? v.asDouble() : std::nan(""));
    }
    out.updated = values["updated"].asString();
    return out;
}

CountersBody counters_of(const Json::Value& doc) {
    CountersBody c;
    c.tally.cycles = count_of(doc["cycles"]);
    c.skipped_polls = count_of(doc["skipped_polls"]);
    ModbusCounters& m = c.tally.counters;
    m.requests = count_of(doc["requests"]);
    m.replies = count_of(doc["replies"]);
    m.errors = count_of(doc["errors"]);
    m.silent = count_of(doc["silent"]);
    m.retries = count_of(doc["retries"]);
    // The writer leaves "errors_by_kind" out when it has no kinds to list; indexing the null read
    // in its place gives null again, hence 0.
    for (const auto& k : kErrorKindNames)
        m.by_kind[index_of(k.kind)] = count_of(doc["errors_by_kind"][k.name]);
    c.bus_load = doc["bus_load"].isNumeric() ? doc["bus_load"].asDouble() : 0.0;
    c.discarded = count_of(doc["discarded_cycles"]);
    c.late_window_ms = static_cast<int64_t>(count_of(doc["late_window_ms"]));
    c.widest_late_ms = static_cast<int64_t>(count_of(doc["widest_late_ms"]));
    for (const auto& name : doc["dropped"].getMemberNames())
        c.drops.push_back({name, count_of(doc["dropped"][name])});
    return c;
}

UplinkBody uplink_of(const Json::Value& d) {
    UplinkBody u;
    u.uplink = d["uplink"].asString();
    u.state = d["state"].asString();
    u.detail = d["detail"].asString();
    UplinkCounters& c = u.counters;
    c.connects = count_of(d["connects"]);
    c.drops = count_of(d["drops"]);
    c.published = count_of(d["published"]);
    c.delivered = count_of(d["delivered"]);
    c.backlog = count_of(d["backlog"]);
    c.dropped = count_of(d["dropped"]);
    c.requests = count_of(d["requests"]);
    c.answered = count_of(d["answered"]);
    return u;
}

using Reading = std::function<EventBody(const Json::Value&)>;
// Pairs an "event" name with the function that makes its body. Most bodies are filled by position,
// so the arguments must keep the order of the body's fields. A raised_ts that cannot be read
// becomes the epoch, which the writer takes as no time and leaves out.
struct KindReading {
    const char* name;
    Reading read;
};
// clang-format off
const KindReading kReadings[] = {
    {"record", [](const Json::Value& d) -> EventBody { return RecordBody{d["data_id"].asInt(), bytes_of(d["hex"])}; }},
    {"history", [](const Json::Value& d) -> EventBody { return HistoryBody{bytes_of(d["hex"])}; }},
    {"loaded", [](const Json::Value& d) -> EventBody { return LoadedBody{bytes_of(d["hex"])}; }},
    {"threshold", [](const Json::Value& d) -> EventBody { return ThresholdBody{d["level"].asInt(), d["signal_id"].asString(), d["text"].asString(), d["value"].asString(), d["active"].asBool()}; }},
    {"alarm", [](const Json::Value& d) -> EventBody { return AlarmBody{d["signal_id"].asString(), d["text"].asString(), d["value"].asString(), d["state"].asString() == "raised", time_of(d["raised_ts"].asString()).value_or(std::chrono::system_clock::time_point{})}; }},
    {"report", [](const Json::Value& d) -> EventBody { return ReportBody{d["text"].asString()}; }},
    {"values", [](const Json::Value& d) -> EventBody { return ValuesBody{numbers_of(d["values"])}; }},
    {"status", [](const Json::Value& d) -> EventBody { return StatusBody{d["status"].asString(), d["state"].asString()}; }},
    {"error", [](const Json::Value& d) -> EventBody { return ErrorBody{d["message"].asString()}; }},
    {"warning", [](const Json::Value& d) -> EventBody { return WarningBody{d["message"].asString()}; }},
    {"counters", [](const Json::Value& d) -> EventBody { return counters_of(d); }},
    {"mqtt", [](const Json::Value& d) -> EventBody { return uplink_of(d); }},
};
// clang-format on
}  // namespace

std::optional<Event> event_from_json(const std::string& line) {
    Json::CharReaderBuilder builder;
    // Nesting deeper than this makes the parser throw, which the catch below turns into no event.
    builder["stackLimit"] = 8;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    std::string errors;
    try {
        if (!reader->parse(line.data(), line.data() + line.size(), &doc, &errors) ||
            !doc.isObject() || !doc["event"].isString() || !doc["device_id"].isInt())
            return std::nullopt;
    } catch (const Json::Exception&) {
        return std::nullopt;
    }
    const std::string name = doc["event"].asString();
    for (const KindReading& k : kReadings) {
        if (name != k.name) continue;
        Event e(doc["device_id"].asInt(), k.read(doc));
        // With an unreadable "ts" the event keeps the time it was constructed with.
        if (const auto ts = time_of(doc["ts"].asString())) e.ts = *ts;
        e.reloaded = doc["reloaded"].asBool();
        return e;
    }
    return std::nullopt;
}

}  // namespace kovrin::gw
