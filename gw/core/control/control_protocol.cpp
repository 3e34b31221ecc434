#include "gw/core/control/control_protocol.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

#include "framework/endpoint.h"
#include "gw/core/events/json_line.h"
#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

namespace {
bool parse_json(const std::string& line, Json::Value& doc, std::string& why) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["strictRoot"] = true;
    builder["stackLimit"] = 8;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(line.data(), line.data() + line.size(), &doc, &errors);
    } catch (const Json::Exception& e) {
        errors = e.what();  // nested deeper than the stack limit
    }
    if (!parsed) {
        // "* Line 1, Column 1\n  Syntax error: ...\n" as one line
        std::string text;
        for (char c : errors) {
            if (c == '\n') c = ' ';
            if (c == ' ' && (text.empty() || text.back() == ' ')) continue;
            if (c == '*' && text.empty()) continue;
            text += c;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        why = "not JSON: " + text;
        return false;
    }
    if (!doc.isObject()) {
        why = "not a JSON object";
        return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

// An integer member within [lo, hi]; false with the reason.
bool integer(const Json::Value& doc, const char* key, int lo, int hi, int& out, std::string& why) {
    const Json::Value& v = doc[key];
    if (!v.isInt() || v.asInt() < lo || v.asInt() > hi) {
        why = std::string("\"") + key + "\" must be an integer in " + std::to_string(lo) + ".." +
              std::to_string(hi);
        return false;
    }
    out = v.asInt();
    return true;
}
}  // namespace

namespace {
struct OpName {
    ControlRequest::Op op;
    const char* name;
};
const OpName kOps[] = {
    {ControlRequest::Control, "control"},
    {ControlRequest::Read, "read"},
    {ControlRequest::Status, "status"},
    {ControlRequest::Subscribe, "subscribe"},
};
}  // namespace

bool meter_request(const ControlRequest& r) {
    return r.op == ControlRequest::Control || r.op == ControlRequest::Read;
}

std::string request_line(const ControlRequest& r) {
    JsonLine line;
    for (const OpName& o : kOps)
        if (o.op == r.op) line.str("op", o.name);
    if (!meter_request(r)) {
        if (!r.config.empty()) line.str("config", r.config);
        return line.text();
    }
    line.num("device", r.device);
    if (!r.config.empty()) line.str("config", r.config);
    if (r.op == ControlRequest::Read) {
        line.num("register", r.first).num("count", r.count);
    } else {
        line.num("code", r.code).hex("body", r.body.data(), r.body.size());
        line.boolean("poll", r.poll);
    }
    return line.text();
}

bool parse_request(const std::string& line, ControlRequest& r, std::string& why) {
    if (line.empty()) {
        why = "empty request";
        return false;
    }
    Json::Value doc;
    if (!parse_json(line, doc, why)) return false;
    const Json::Value& op = doc["op"];
    const OpName* named = nullptr;
    for (const OpName& o : kOps)
        if (op.isString() && op.asString() == o.name) named = &o;
    if (!named) {
        why = "\"op\" must be \"control\", \"read\", \"status\" or \"subscribe\"";
        return false;
    }
    r = ControlRequest{};
    r.op = named->op;
    const std::vector<std::string> keys =
        r.op == ControlRequest::Read
            ? std::vector<std::string>{"op", "device", "config", "register", "count"}
        : r.op == ControlRequest::Control
            ? std::vector<std::string>{"op", "device", "config", "code", "body", "poll"}
            : std::vector<std::string>{"op", "config"};
    for (const auto& name : doc.getMemberNames())
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
            why = "unknown key " + json_quote(name);
            return false;
        }
    if (meter_request(r) && !integer(doc, "device", 0, INT32_MAX, r.device, why)) return false;
    if (doc.isMember("config")) {
        if (!doc["config"].isString()) {
            why = "\"config\" must be a string";
            return false;
        }
        r.config = doc["config"].asString();
    }
    if (!meter_request(r)) return true;
    if (r.op == ControlRequest::Read) {
        if (!integer(doc, "register", 0, 65535, r.first, why) ||
            !integer(doc, "count", 1, kMaxReadCount, r.count, why))
            return false;
        if (r.first + r.count > 65536) {
            why = "the registers end beyond 65535";
            return false;
        }
        return true;
    }
    if (!doc["code"].isInt()) {
        why = "\"code\" must be an integer";
        return false;
    }
    r.code = doc["code"].asInt();
    if (doc.isMember("body") &&
        (!doc["body"].isString() || !from_hex(doc["body"].asString(), r.body))) {
        why = "\"body\" must be bytes in hex";
        return false;
    }
    if (doc.isMember("poll")) {
        if (!doc["poll"].isBool()) {
            why = "\"poll\" must be true or false";
            return false;
        }
        r.poll = doc["poll"].asBool();
    }
    return true;
}

std::string answer_line(const ControlAnswer& a, bool read) {
    JsonLine line;
    line.boolean("ok", a.ok);
    if (!a.ok) return line.str("error", a.error).text();
    if (!a.no_cycle.empty()) return line.str("no_cycle", a.no_cycle).text();
    if (read) {
        if (!a.reply.failure.empty()) return line.str("failure", a.reply.failure).text();
        std::string words = "[";
        for (size_t i = 0; i < a.words.size(); ++i)
            words += (i ? "," : "") + std::to_string(a.words[i]);
        return line.raw("words", words + "]").text();
    }
    const ControlReply& r = a.reply;
    line.num("result", r.result).hex("out", r.out.data(), r.out.size());
    line.num("outcome", r.outcome).boolean("sent", r.sent).str("failure", r.failure);
    return line.text();
}

bool parse_answer(const std::string& line, ControlAnswer& a, std::string& why) {
    Json::Value doc;
    if (!parse_json(line, doc, why)) return false;
    a = ControlAnswer{};
    a.ok = doc["ok"].asBool();
    a.error = doc["error"].asString();
    a.no_cycle = doc["no_cycle"].asString();
    a.reply.result = doc.isMember("result") ? doc["result"].asInt() : -1;
    a.reply.outcome = doc.isMember("outcome") ? doc["outcome"].asInt() : -1;
    a.reply.sent = doc["sent"].asBool();
    a.reply.failure = doc["failure"].asString();
    if (!from_hex(doc["out"].asString(), a.reply.out)) {
        why = "a reply whose \"out\" is not hex";
        return false;
    }
    for (const Json::Value& w : doc["words"]) {
        if (!w.isUInt() || w.asUInt() > 65535) {
            why = "a reply whose \"words\" are not 16-bit words";
            return false;
        }
        a.words.push_back(static_cast<uint16_t>(w.asUInt()));
    }
    if (!a.ok && a.error.empty()) a.error = "refused without a reason";
    return true;
}

std::string write_body_fault(int code, const std::vector<unsigned char>& body) {
    const plugin_tables::WriteShape* w = plugin_tables::write_shape(code);
    if (!w || plugin_tables::decode_write(code, body)) return {};
    return "not sent: " + std::to_string(code) + " takes " + w->takes + " (" +
           std::to_string(body.size()) + " bytes given)";
}

std::chrono::milliseconds request_deadline(const GwConfig& config, int device_id) {
    std::string line;
    for (const MeterConfig& m : config.meters)
        if (m.device_id == device_id) line = line_name(m.port);
    int64_t ms = config.interval_ms + 2000;
    for (const MeterConfig& m : config.meters) {
        if (line_name(m.port) != line) continue;
        const Json::Value& t = m.settings["timeout_ms"];
        const Json::Value& r = m.settings["retries"];
        const int64_t timeout = t.isInt() && t.asInt() > 0 ? t.asInt() : 1000;
        const int64_t tries = 1 + (r.isInt() && r.asInt() > 0 ? r.asInt() : 0);
        ms += tries * 10 * timeout;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace kovrin::gw
