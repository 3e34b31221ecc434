/*
 * Turns a message from a record topic into records, or into the reason it is refused.
 * decode_message takes the gateway, device and kind from the last three topic levels, passes the
 * payload to the JSON or the batch decoder, and then checks the stored times. The decoders compare
 * the payload's device with the topic's, so the topic has to be parsed first. A message is taken
 * whole or not at all: one bad record drops the others with it.
 */
#include "ingest/payload.h"

#include <json/json.h>

#include <memory>

#include "batch/batch_codec.h"
#include "gw/core/config/name_rules.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/time/time_text.h"

namespace kovrin::ingest {

namespace {
constexpr size_t kMaxJsonPayload = 4096;
// Stored times taken: from 2000 to 2200 (one raw partition a day).
constexpr int64_t kFirstStoredMs = 946684800000;
// The end itself is excluded.
constexpr int64_t kEndStoredMs = 7258118400000;

// Empty levels are kept, so "a//b" gives three. Even an empty topic gives one level, which lets
// the caller use back() without a check.
std::vector<std::string> levels_of(const std::string& topic) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t slash; (slash = topic.find('/', at)) != std::string::npos; at = slash + 1)
        out.push_back(topic.substr(at, slash - at));
    out.push_back(topic.substr(at));
    return out;
}

// Ten digits at most keep stoll from overflowing before the check against the largest int. A
// leading zero is refused so that a device has one spelling: "7" and "0" pass, "07" does not.
bool parse_device(const std::string& text, int& out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos ||
        (text.size() > 1 && text[0] == '0'))
        return false;
    const long long v = std::stoll(text);
    if (v > 0x7fffffff) return false;
    out = int(v);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes to out and returns an empty string on success, as the decoders below do. "4f"
// becomes 4 << 4 | 15, which is 79.
std::string parse_hex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2) return "bad hex: an odd number of digits";
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return "bad hex: not a hex digit at " + std::to_string(i);
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    if (out.size() != gw::plugin_tables::kRecordSize)
        return "wrong length: " + std::to_string(out.size()) + " bytes, not " +
               std::to_string(gw::plugin_tables::kRecordSize);
    return {};
}

std::string decode_json(const std::string& payload, Decoded& d) {
    if (payload.size() > kMaxJsonPayload) return "bad JSON: longer than 4096 bytes";
    // One reader per thread: making one costs more than a record's parse.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        return std::unique_ptr<Json::CharReader>(b.newCharReader());
    }();
    Json::Value v;
    std::string errors;
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &v, &errors))
        return "bad JSON: " + errors.substr(0, errors.find('\n'));
    // Looking up a member by name needs an object. A missing name then reads as null, so it fails
    // the type checks below like a member of the wrong type.
    if (!v.isObject()) return "bad JSON: not an object";
    IncomingRecord r;
    if (!v["seq"].isInt64() || v["seq"].asInt64() < 0) return "bad record: no seq";
    r.seq = v["seq"].asInt64();
    // The type is tested before asInt, which throws on a value it can't convert.
    if (!v["device_id"].isInt() || v["device_id"].asInt() != d.device)
        return "bad record: its device_id is not the topic's device";
    r.device = d.device;
    if (!v["stored_at"].isString() || !parse_stored_at(v["stored_at"].asString(), r.stored_ms))
        return "bad record: stored_at is not a time";
    if (!v["hex"].isString()) return "bad record: no hex";
    if (std::string why = parse_hex(v["hex"].asString(), r.data); !why.empty()) return why;
    // Reached only when each field has passed, so a refused payload leaves no record behind.
    d.records.push_back(std::move(r));
    return {};
}

std::string decode_batch(const std::string& payload, Decoded& d) {
    batch::Batch b;
    std::string why;
    if (!batch::decode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), b,
                       why))
        return "not a batch: " + why;
    if (int64_t(b.device_id) != d.device)
        return "bad batch: its device id is not the topic's device";
    if (b.records.front().bytes.size() != gw::plugin_tables::kRecordSize)
        return "wrong length: " + std::to_string(b.records.front().bytes.size()) + " bytes, not " +
               std::to_string(gw::plugin_tables::kRecordSize);
    for (batch::Record& r : b.records)
        d.records.push_back({d.device, r.seq, r.stored_ms, std::move(r.bytes)});
    return {};
}
}  // namespace

// For "site/gw1/7/record" the gateway is gw1, the device 7 and the kind record. Levels before the
// gateway are not looked at.
Decoded decode_message(const std::string& topic, const std::string& payload) {
    Decoded d;
    const std::vector<std::string> levels = levels_of(topic);
    const size_t n = levels.size();
    const std::string kind = levels.back();
    // The count is tested before n - 3 is used as an index, since an unsigned n below 3 would wrap
    // round.
    if (n < 3 || (kind != "record" && kind != "records")) {
        d.reject = "not a record topic";
        return d;
    }
    if (!gw::name_fault(levels[n - 3], gw::kMaxNameLength, true).empty() || levels[n - 3].empty()) {
        d.reject = "unknown gateway id form: " + gw::escaped(levels[n - 3]);
        return d;
    }
    // Set only once the name has passed, so later refusals still tell the caller the gateway, and
    // a refusal above leaves it empty.
    d.gateway = levels[n - 3];
    if (!parse_device(levels[n - 2], d.device)) {
        d.reject = "unknown device id form: " + gw::escaped(levels[n - 2]);
        return d;
    }
    d.reject = kind == "record" ? decode_json(payload, d) : decode_batch(payload, d);
    // The first time out of range gives the reason; the test for an empty reject keeps it, and any
    // reason from the decoder, from being replaced.
    for (const IncomingRecord& r : d.records)
        if (d.reject.empty() && (r.stored_ms < kFirstStoredMs || r.stored_ms >= kEndStoredMs))
            d.reject = "stored_at out of range: " + std::to_string(r.stored_ms) + " ms";
    if (!d.reject.empty()) d.records.clear();
    return d;
}

// "p/7/records" becomes "p/7/resend". Without a slash, npos + 1 is 0 and the result is just
// "resend".
std::string resend_topic(const std::string& topic) {
    return topic.substr(0, topic.rfind('/') + 1) + "resend";
}

// ms is written only on success. "2000-01-01T01:00:00+01:00" is midnight UTC and gives
// 946684800000.
bool parse_stored_at(const std::string& t, int64_t& ms) {
    // YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)
    auto digits = [&](size_t at, size_t len, int& out) {
        if (at + len > t.size()) return false;
        out = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s, frac = 0;
    // The length is tested before t[4] and the later positions are read. The shortest form is 19
    // characters and a "Z", which also makes t[19] valid below.
    if (!digits(0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' ||
        !digits(8, 2, d) || (t[10] != 'T' && t[10] != ' ') || !digits(11, 2, h) || t[13] != ':' ||
        !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s))
        return false;
    size_t at = 19;
    if (t[at] == '.') {
        // A fraction has exactly three digits, so frac is milliseconds without scaling; ".04" is
        // refused.
        if (!digits(at + 1, 3, frac)) return false;
        at += 4;
    }
    int offset_min = 0;
    if (at < t.size() && t[at] == 'Z') {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        if (!digits(at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
            !digits(at + 4, 2, om) || oh > 23 || om > 59)
            return false;
        // Minutes ahead of UTC, so "-05:30" gives -330. Subtracting it below turns local time into
        // UTC.
        offset_min = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        return false;
    }
    // Text left over after the zone is refused. A second of 60 is allowed for leap seconds and
    // runs into the next minute.
    if (at != t.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    const int64_t secs =
        gw::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - int64_t(offset_min) * 60;
    ms = secs * 1000 + frac;
    return true;
}

}  // namespace kovrin::ingest
