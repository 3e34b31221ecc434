/*
 * Turns a JSON file into a GwConfig and stops at the first fault with a ConfigError. load_config
 * reads and parses the text, hands the document to parse_config, which checks the top level and
 * then each meter, and finally resolves relative paths. config_warnings and check_ports work on
 * the finished result: one collects lines of text, the other throws.
 */
#include "gw/core/config.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "gw/core/config_keys.h"

namespace {
std::string meter_name(size_t index) { return "meters[" + std::to_string(index) + "]"; }

// An absent key and an explicit null read alike. The static null lets a reference be returned for
// a missing key. The value passed must be an object or null, since isMember accepts nothing else.
const Json::Value& member(const Json::Value& obj, const char* key) {
    static const Json::Value null_value;
    return obj.isMember(key) ? obj[key] : null_value;
}

std::string optional_string(const Json::Value& obj, const char* key) {
    const Json::Value& v = member(obj, key);
    if (v.isNull()) return {};
    if (!v.isString()) throw ConfigError(std::string("\"") + key + "\" must be a string");
    return v.asString();
}

// "config" is required, because a missing one reads as null and fails isInt; without "threshold"
// the default 0 stays.
SignalSetting parse_signal(const std::string& where, const Json::Value& v) {
    if (!v.isObject()) throw ConfigError(where + " must be an object {\"config\", \"threshold\"}");
    SignalSetting s;
    const Json::Value& cfg = member(v, "config");
    if (!cfg.isInt()) throw ConfigError(where + ".config must be an integer");
    s.config = cfg.asInt();
    const Json::Value& thr = member(v, "threshold");
    if (!thr.isNull()) {
        if (!thr.isNumeric()) throw ConfigError(where + ".threshold must be a number");
        s.threshold = thr.asFloat();
    }
    return s;
}

MeterConfig parse_meter(size_t index, const Json::Value& v) {
    const std::string where = meter_name(index);
    if (!v.isObject()) throw ConfigError(where + " must be an object");
    refuse_unknown_keys(v, meter_keys(), where);
    MeterConfig m;
    const Json::Value& id = member(v, "device_id");
    // isInt comes before asInt, which throws on a value that does not fit an int.
    if (!id.isInt() || id.asInt() < 0)
        throw ConfigError(where + ".device_id must be a non-negative integer");
    m.device_id = id.asInt();
    const Json::Value& port = member(v, "port");
    if (!port.isString() || port.asString().empty())
        throw ConfigError(where + ".port must name a serial device");
    m.port = port.asString();
    const Json::Value& parity = member(v, "parity");
    if (!parity.isNull() &&
        !(parity.isString() &&
          (parity.asString() == "N" || parity.asString() == "E" || parity.asString() == "O")))
        throw ConfigError(where + ".parity must be \"N\", \"E\" or \"O\"");
    // Checked for type here and not copied into fields: the values travel on inside m.settings.
    for (const char* key : {"baud", "slave", "timeout_ms", "byte_timeout_ms", "pause_ms"}) {
        const Json::Value& n = member(v, key);
        if (!n.isNull() && !n.isInt()) throw ConfigError(where + "." + key + " must be an integer");
    }
    const Json::Value& signals = member(v, "signals");
    if (!signals.isNull()) {
        if (!signals.isObject()) throw ConfigError(where + ".signals must be an object");
        for (const auto& name : signals.getMemberNames()) {
            // An unknown name is refused before its value is parsed, so a misspelt signal is told
            // as such and not as a malformed one.
            if (!known_signal(name))
                throw ConfigError(where + ".signals: \"" + name +
                                  "\" is not one of the meter's alarm signals");
            m.signals[name] = parse_signal(where + ".signals." + name, signals[name]);
        }
    }
    // The object is kept whole, including the keys that were copied into fields above.
    m.settings = v;
    return m;
}
}  // namespace

GwConfig parse_config(const Json::Value& doc) {
    if (!doc.isObject()) throw ConfigError("the configuration must be a JSON object");
    refuse_unknown_keys(doc, top_level_keys(), "");
    GwConfig c;
    c.plugin = optional_string(doc, "plugin");
    c.history = optional_string(doc, "history");
    c.http = member(doc, "http");
    // An absent number leaves the default from GwConfig, so leaving out "interval_ms" means 1000
    // and writing 0 means 0.
    const Json::Value& interval = member(doc, "interval_ms");
    if (!interval.isNull()) {
        if (!interval.isInt() || interval.asInt() < 0)
            throw ConfigError("\"interval_ms\" must be a non-negative integer");
        c.interval_ms = interval.asInt();
    }
    const Json::Value& keep = member(doc, "history_keep_days");
    if (!keep.isNull()) {
        if (!keep.isInt() || keep.asInt() < 0)
            throw ConfigError("\"history_keep_days\" must be a non-negative integer");
        c.history_keep_days = keep.asInt();
    }
    const Json::Value& meters = member(doc, "meters");
    if (!meters.isArray()) throw ConfigError("\"meters\" must be an array of meters");
    if (meters.empty()) throw ConfigError("no meters configured (\"meters\" is empty)");
    std::set<int> ids;
    for (Json::ArrayIndex i = 0; i < meters.size(); ++i) {
        c.meters.push_back(parse_meter(i, meters[i]));
        // insert() reports false for an id already in the set. With device 3 in meters[0] and
        // meters[2], the message names meters[2], the later one.
        if (!ids.insert(c.meters.back().device_id).second)
            throw ConfigError(meter_name(i) + ".device_id " +
                              std::to_string(c.meters.back().device_id) + " is used twice");
    }
    return c;
}

// Faults found by parse_config do not know the file, so they are caught and thrown again with its
// path in front.
GwConfig load_config(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ConfigError("cannot open configuration " + path);
    std::ostringstream text;
    text << in.rdbuf();
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Kept in a variable because the parser works on pointers into it.
    const std::string s = text.str();
    Json::Value doc;
    std::string errors;
    if (!reader->parse(s.data(), s.data() + s.size(), &doc, &errors))
        throw ConfigError(path + ": not valid JSON: " + errors);
    GwConfig c;
    try {
        c = parse_config(doc);
    } catch (const ConfigError& e) {
        throw ConfigError(path + ": " + e.what());
    }
    const auto slash = path.rfind('/');
    // Keeps the trailing slash: for "conf/gw.json" the folder is "conf/" and a history "h.db"
    // becomes "conf/h.db". A path without a slash gives an empty folder, and the names stay
    // relative to the working directory.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Empty strings are left alone, as empty has a meaning of its own for both; a folder put in
    // front would turn it into a path.
    for (std::string* p : {&c.plugin, &c.history})
        if (!p->empty() && (*p)[0] != '/') *p = dir + *p;
    return c;
}

std::vector<std::string> config_warnings(const GwConfig& config) {
    std::vector<std::string> out;
    if (config.interval_ms < 1000)
        out.push_back("\"interval_ms\" " + std::to_string(config.interval_ms) +
                      " is below 1000: the values refresh at most once a second");
    for (const auto& m : config.meters) {
        const Json::Value& app = member(m.settings, "appSetting");
        // True for an integer b_mode of 2; the string "2" does not count here.
        const bool evaluated =
            app.isObject() && member(app, "b_mode").isInt() && member(app, "b_mode").asInt() == 2;
        if (!m.signals.empty() && !evaluated)
            out.push_back("meter " + std::to_string(m.device_id) +
                          ": \"signals\" are not evaluated without \"appSetting\": "
                          "{\"b_mode\": 2}");
    }
    return out;
}

void check_ports(const GwConfig& config) {
    for (const auto& m : config.meters) {
        // stat() follows symbolic links, so a link to a device passes as the device it points to.
        struct stat st {};
        if (stat(m.port.c_str(), &st) != 0)
            throw ConfigError("meter " + std::to_string(m.device_id) + ": unknown port " + m.port);
        if (!S_ISCHR(st.st_mode))
            throw ConfigError("meter " + std::to_string(m.device_id) + ": port " + m.port +
                              " is not a character device");
    }
}
