/*
 * Turns the "mqtt" part of the configuration, a single object or a list of uplinks, into checked
 * MqttConfig values, and throws ConfigError with the key's name for what it refuses. Both forms
 * end in Section::parse, which reads the keys in an order where later checks use earlier results.
 * For a list, names and client ids are also compared between the uplinks. The password itself is
 * not read while parsing: the config carries a path, and read_mqtt_password opens that file when
 * it is called.
 */
#include "gw/outputs/mqtt/mqtt_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "gw/core/config/config.h"
#include "gw/core/config/config_keys.h"
#include "gw/core/config/credentials.h"
#include "gw/core/config/input_file.h"
#include "gw/core/config/name_rules.h"

namespace kovrin::gw {

namespace {
// A key that parse() reads must also stand here, or refuse_unknown_keys turns it away first.
// "name" and "password" are left out because they are handled there on their own.
const std::set<std::string> kKeys = {
    "url",      "client_id",     "username", "password_file",     "password_credential",
    "ca_file",  "topic_prefix",  "qos",      "discovery",         "discovery_prefix",
    "writes",   "rate",          "publish",  "state_interval_ms", "records",
    "batch_ms", "batch_records",
};

// Serves both ways: publish() looks up the configured text and mqtt_topic_name the enum. The
// enum's value is also the topic's bit in the publish mask.
const std::pair<MqttTopic, const char*> kTopicNames[] = {
    {MqttTopic::Records, "records"}, {MqttTopic::State, "state"},
    {MqttTopic::Alarms, "alarms"},   {MqttTopic::Availability, "availability"},
    {MqttTopic::Status, "status"},   {MqttTopic::Discovery, "discovery"},
    {MqttTopic::Writes, "writes"},
};

// The default client id is "kovrin-", a gateway id of up to 64 characters,
// and "-" and an uplink's name.
constexpr size_t kMaxClientIdLength = 7 + kMaxNameLength + 1 + kMaxUplinkName;
// Counted in a configured prefix alone; levels put behind the prefix later are not part of it.
constexpr size_t kMaxTopicLevels = 8;
// MQTT carries at most 65535 bytes of password: its file's first line is
// looked for no further.
constexpr size_t kMaxPasswordFile = 65536;

// One uplink's object and how its faults name it: "mqtt"."url" for the
// single object, "mqtt" uplink "lan": "url" for one of a list.
struct Section {
    // A reference, so the JSON value must outlive the Section. The callers make the Section as a
    // temporary and use it within one expression.
    const Json::Value& s;
    std::string where;       // "mqtt", or "mqtt" uplink "lan"
    std::string key_prefix;  // "mqtt".  or  "mqtt" uplink "lan":

    std::string name(const std::string& key) const { return key_prefix + "\"" + key + "\""; }

    // A key that is absent gives the fallback, but one that is present and empty is a fault. So
    // where the fallback is "", an empty field in the config means that the key was not given, and
    // parse() relies on this.
    std::string text(const std::string& key, const std::string& fallback) const {
        if (!s.isMember(key)) return fallback;
        if (!s[key].isString() || s[key].asString().empty())
            throw ConfigError(name(key) + " must be a non-empty string");
        return s[key].asString();
    }

    bool flag(const std::string& key, bool fallback) const {
        if (!s.isMember(key)) return fallback;
        if (!s[key].isBool()) throw ConfigError(name(key) + " must be true or false");
        return s[key].asBool();
    }

    // Both bounds are allowed values. isInt comes first so that asInt is not asked for a text or
    // for a number too large for an int. The fallback is not held against the bounds.
    int integer(const std::string& key, int fallback, int lo, int hi) const {
        if (!s.isMember(key)) return fallback;
        if (!s[key].isInt() || s[key].asInt() < lo || s[key].asInt() > hi)
            throw ConfigError(name(key) + " must be an integer from " + std::to_string(lo) +
                              " to " + std::to_string(hi));
        return s[key].asInt();
    }

    // Levels of printable ASCII, none empty, without wildcards.
    void check_topic(const std::string& key, const std::string& t) const {
        // `t` must not be empty, since front() and back() need a character; text() already refuses
        // an empty one from the configuration.
        if (t.find_first_of("#+") != std::string::npos || t.front() == '/' || t.back() == '/' ||
            t.find("//") != std::string::npos)
            throw ConfigError(name(key) + " must be a topic without wildcards or empty levels");
        size_t levels = 0;
        // The last level has no slash behind it, so its end is the text's size and the next start
        // lies beyond that, which ends the loop. For "a/b" start goes 0, 2, 4 and two levels are
        // counted.
        for (size_t start = 0; start <= t.size(); ++levels) {
            const size_t end = std::min(t.find('/', start), t.size());
            const std::string level = t.substr(start, end - start);
            if (const std::string why = name_fault(level, kMaxNameLength, true); !why.empty())
                throw ConfigError(name(key) + " " + escaped(t) + ": the level " + escaped(level) +
                                  " " + why);
            start = end + 1;
        }
        if (levels > kMaxTopicLevels)
            throw ConfigError(name(key) + " has more than " + std::to_string(kMaxTopicLevels) +
                              " levels");
    }

    void parse_url(MqttConfig& c) const;
    unsigned publish() const;
    void parse_publish(MqttConfig& c) const;
    void parse_records(MqttConfig& c) const;
    void refuse_unknown_keys() const;
    MqttConfig parse(const std::string& gateway_id, const std::string& uplink) const;
};

void Section::parse_url(MqttConfig& c) const {
    const std::string& u = c.url;
    std::string rest;
    if (u.rfind("mqtt://", 0) == 0) {
        rest = u.substr(7);
    } else if (u.rfind("mqtts://", 0) == 0) {
        rest = u.substr(8);
        c.tls = true;
        // The usual port of MQTT over TLS. It is set before the port is looked for, so that one
        // given in the url replaces it.
        c.port = 8883;
    } else {
        throw ConfigError(name("url") + " must start with mqtt:// or mqtts://");
    }
    // The message leaves the url out, so a password written into it does not end up in the fault's
    // text.
    if (rest.find('@') != std::string::npos)
        throw ConfigError(name("url") +
                          " must not hold a user or password: use \"username\" and "
                          "\"password_file\"");
    // One slash at the end is let pass; what is still left of a path is refused by the next check.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('/') != std::string::npos)
        throw ConfigError(name("url") + " must be mqtt://host[:port], without a path");
    std::string port;
    if (!rest.empty() && rest.front() == '[') {  // [::1]:1883
        // An IPv6 address stands in brackets because it holds colons itself. In [::1]:1884 the
        // bracket closes at index 4, so the host is "::1" and the port is what follows index 5.
        const auto close = rest.find(']');
        if (close == std::string::npos) throw ConfigError(name("url") + ": unclosed [");
        c.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw ConfigError(name("url") + ": bad port");
            port = rest.substr(close + 2);
        }
    } else {
        // Without a colon rfind gives npos, and substr then takes the whole rest as the host.
        const auto colon = rest.rfind(':');
        c.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (c.host.empty()) throw ConfigError(name("url") + " names no host");
    if (!port.empty()) {
        char* end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        // `end` shows where the number stopped, so "18x" is refused at the x. A number too large
        // for a long comes back as the largest long and fails the range check.
        if (*end != '\0' || p < 1 || p > 65535)
            throw ConfigError(name("url") + ": port must be from 1 to 65535");
        c.port = static_cast<int>(p);
    }
}

// "publish": a list of topic names, each once.
unsigned Section::publish() const {
    // No list means every topic, while an empty list is refused below, so an uplink cannot be set
    // to carry nothing.
    if (!s.isMember("publish")) return kAllTopics;
    std::string known;
    for (const auto& [topic, text] : kTopicNames)
        known += std::string(known.empty() ? "" : ", ") + text;
    const Json::Value& list = s["publish"];
    if (!list.isArray()) throw ConfigError(name("publish") + " must be a list of: " + known);
    if (list.empty()) throw ConfigError(name("publish") + " names no topic");
    unsigned bits = 0;
    for (const auto& v : list) {
        // isString is asked before asString, so an entry of another type matches no row and is
        // reported as "a value" instead of being converted.
        const auto* row =
            std::find_if(std::begin(kTopicNames), std::end(kTopicNames),
                         [&v](const auto& r) { return v.isString() && v.asString() == r.second; });
        if (row == std::end(kTopicNames))
            throw ConfigError(name("publish") + ": " +
                              (v.isString() ? escaped(v.asString()) : std::string("a value")) +
                              " is no topic; they are " + known);
        // The topic's enum value is its bit's position: a value of 2 gives 4. A bit that is
        // already set shows that the topic was named before.
        const unsigned bit = 1u << static_cast<unsigned>(row->first);
        if (bits & bit)
            throw ConfigError(name("publish") + " names " + escaped(row->second) + " twice");
        bits |= bit;
    }
    return bits;
}

void Section::refuse_unknown_keys() const {
    // Thrown at once, ahead of the unknown keys gathered below, so that this advice stands alone.
    if (s.isMember("password"))
        throw ConfigError(where + ": no password in the configuration: use \"password_file\"");
    std::vector<ConfigKey> known;
    for (const auto& key : kKeys) known.push_back({key.c_str(), ""});
    known.push_back({"password", ""});  // named when it is near, then refused
    std::vector<std::string> unknown;
    for (const auto& key : s.getMemberNames()) {
        // "name" is known in a list and unknown in the single object. The two are told apart by
        // `where`, which is exactly "mqtt" in quotes for the single object.
        if (kKeys.count(key) || (key == "name" && where != "\"mqtt\"")) continue;
        std::string why = unknown_key_fault(key, known, where);
        if (nearest_key(key, known) == "password")
            why += " (the password goes in a file: \"password_file\")";
        // Takes the place of the general message, since the key is spelt correctly and merely
        // belongs in a list.
        if (key == "name")
            why =
                where + ": unknown key \"name\" (a single uplink is \"mqtt\"; name them in a list)";
        unknown.push_back(why);
    }
    // All the unknown keys go into one ConfigError, so that they can be put right in one go.
    if (!unknown.empty()) throw ConfigError(std::move(unknown));
}

// The order matters: parse_url sets tls before "ca_file" is checked, "writes" and "discovery" are
// read before parse_publish, and parse_publish sets the topics that parse_records asks for. The
// gateway id must have been checked by the caller.
MqttConfig Section::parse(const std::string& gateway_id, const std::string& uplink) const {
    refuse_unknown_keys();
    MqttConfig c;
    c.name = uplink;
    if (!s.isMember("url")) throw ConfigError(name("url") + " is required");
    c.url = text("url", "");
    parse_url(c);
    // Gateway gw1 gives "kovrin-gw1" for the single uplink and "kovrin-gw1-lan" for one named lan.
    // The ids have to differ on one broker, because an MQTT broker closes the older connection
    // when a client id connects again.
    c.client_id =
        text("client_id", "kovrin-" + gateway_id + (uplink == "mqtt" ? "" : "-" + uplink));
    if (const std::string why = name_fault(c.client_id, kMaxClientIdLength, false); !why.empty())
        throw ConfigError(name("client_id") + " " + escaped(c.client_id) + " " + why);
    c.username = text("username", "");
    c.password_file = text("password_file", "");
    c.password_credential = text("password_credential", "");
    if (!c.password_file.empty() && !c.password_credential.empty())
        throw ConfigError(name("password_file") + " and " + name("password_credential") +
                          ": use one of them");
    // From here on password_file holds the path whichever key was used. This has to follow the
    // check that both are not given, which would otherwise fail for each credential.
    // password_credential stays set so that later messages can tell the source.
    if (!c.password_credential.empty())
        c.password_file = credential_path(name("password_credential"), c.password_credential);
    // password_file may have been filled in from the credential by now, so the fault names the key
    // that was really written.
    const std::string password_key =
        c.password_credential.empty() ? "password_file" : "password_credential";
    // MQTT 3.1.1 does not allow a password without a user name. A user name without a password is
    // accepted.
    if (!c.password_file.empty() && c.username.empty())
        throw ConfigError(name(password_key) + " needs a \"username\"");
    c.ca_file = text("ca_file", "");
    if (!c.ca_file.empty() && !c.tls) throw ConfigError(name("ca_file") + " needs an mqtts:// url");
    // The default adds the gateway id as one level, which check_gateway_id has already held to the
    // rules for a level.
    c.topic_prefix = text("topic_prefix", "kovrin/" + gateway_id);
    check_topic("topic_prefix", c.topic_prefix);
    c.qos = integer("qos", 1, 0, 2);
    c.discovery = flag("discovery", true);
    c.discovery_prefix = text("discovery_prefix", c.discovery_prefix);
    check_topic("discovery_prefix", c.discovery_prefix);
    c.writes = flag("writes", false);
    c.rate = integer("rate", c.rate, 1, 100000);
    // Needs c.writes and c.discovery from above, and sets c.publish, which parse_records needs
    // next.
    parse_publish(c);
    parse_records(c);
    return c;
}

// "records": "json" or "batch", and the batch's bounds, which only a batch has.
void Section::parse_records(MqttConfig& c) const {
    // Both arms make one temporary value, a copy from `s` or the default, and the reference keeps
    // it alive to the end of the method.
    const Json::Value& v = s.isMember("records") ? s["records"] : Json::Value("json");
    // A value that is not a string becomes an empty form and is refused below, with a message that
    // does not quote it.
    const std::string form = v.isString() ? v.asString() : std::string();
    if (form != "json" && form != "batch")
        throw ConfigError(name("records") + " must be \"json\" or \"batch\"" +
                          (v.isString() ? ", not " + escaped(form) : std::string()));
    c.records = form == "batch" ? RecordForm::Batch : RecordForm::Json;
    // A bound given with the json form is refused, not ignored, also when "records" is absent and
    // json is the default.
    for (const char* key : {"batch_ms", "batch_records"})
        if (s.isMember(key) && c.records != RecordForm::Batch)
            throw ConfigError(name(key) + " needs " + name("records") + ": \"batch\"");
    // Asks c.publish, so parse_publish must have run before.
    if (c.records == RecordForm::Batch && !c.publishes(MqttTopic::Records))
        throw ConfigError(name("records") + ": \"batch\" needs \"records\" in " + name("publish"));
    c.batch_ms = integer("batch_ms", c.batch_ms, 100, 3600000);
    c.batch_records = integer("batch_records", c.batch_records, 1, 10000);
}

// What the uplink carries, and what the topics it carries need.
void Section::parse_publish(MqttConfig& c) const {
    c.publish = publish();
    // Just an explicit "writes": true is held against the list, as its default is false.
    if (c.writes && !c.publishes(MqttTopic::Writes))
        throw ConfigError(name("writes") + " needs \"writes\" in " + name("publish"));
    // Discovery is on by default, so what decides is whether the list names it. ["records"]
    // passes, while ["records", "discovery"] is refused for want of the three topics.
    const bool shown = c.publishes(MqttTopic::State) && c.publishes(MqttTopic::Availability) &&
                       c.publishes(MqttTopic::Status);
    if (c.discovery && c.publishes(MqttTopic::Discovery) && !shown)
        throw ConfigError(name("publish") +
                          ": \"discovery\" needs \"state\", \"availability\" and \"status\" "
                          "(entities without them are never available)");
    // From 0, which is also the default, up to a day.
    c.state_interval_ms = integer("state_interval_ms", 0, 0, 86400000);
}

// Checked once before any uplink is parsed, because the id goes into the default client id and, as
// a level, into the default topic prefix.
void check_gateway_id(const std::string& gateway_id) {
    if (const std::string why = name_fault(gateway_id, kMaxNameLength, true); !why.empty())
        throw ConfigError("the gateway id " + escaped(gateway_id) + " " + why);
}

// One of a list: its name first, so that every other fault can name it.
MqttConfig parse_listed(const Json::Value& s, size_t i, const std::string& gateway_id) {
    // Until the name is known to be good, faults give the place in the list, counted from 0.
    const std::string at = "\"mqtt\"[" + std::to_string(i) + "]";
    if (!s.isObject()) throw ConfigError(at + " must be an object");
    if (!s.isMember("name")) throw ConfigError(at + ": \"name\" is required");
    if (!s["name"].isString()) throw ConfigError(at + ": \"name\" must be a string");
    const std::string uplink = s["name"].asString();
    if (const std::string why = name_fault(uplink, kMaxUplinkName, true); !why.empty())
        throw ConfigError(at + ": \"name\" " + escaped(uplink) + " " + why);
    const std::string where = "\"mqtt\" uplink " + escaped(uplink);
    return Section{s, where, where + ": "}.parse(gateway_id, uplink);
}
}  // namespace

// Gives the same text as Section::name, but from a finished config, for faults found after
// parsing.
std::string key_name(const MqttConfig& c, const std::string& key) {
    return (c.name == "mqtt" ? std::string("\"mqtt\".")
                             : "\"mqtt\" uplink " + escaped(c.name) + ": ") +
           "\"" + key + "\"";
}

const char* mqtt_topic_name(MqttTopic topic) {
    for (const auto& [t, text] : kTopicNames)
        if (t == topic) return text;
    return "";
}

// The single uplink gets the fixed name "mqtt". parse(), key_name and read_mqtt_password compare
// with that name to leave the uplink's name out of ids and messages.
MqttConfig parse_mqtt_config(const Json::Value& s, const std::string& gateway_id) {
    if (!s.isObject()) throw ConfigError("\"mqtt\" must be an object");
    check_gateway_id(gateway_id);
    return Section{s, "\"mqtt\"", "\"mqtt\"."}.parse(gateway_id, "mqtt");
}

std::vector<MqttConfig> parse_mqtt_uplinks(const Json::Value& s, const std::string& gateway_id) {
    // Whatever is not a list goes the way of the single object, which refuses it if it is no
    // object either.
    if (!s.isArray()) return {parse_mqtt_config(s, gateway_id)};
    check_gateway_id(gateway_id);
    if (s.empty()) throw ConfigError("\"mqtt\" must hold at least one uplink");
    ConfigFaults faults;
    std::vector<MqttConfig> out;
    std::set<std::string> names;
    std::set<std::string> clients;  // broker and client id
    // Each uplink is parsed in a check of its own, and throw_if_any stands before the return, so a
    // list with a fault in it is not handed back in part.
    for (Json::ArrayIndex i = 0; i < s.size(); ++i)
        faults.check([&] {
            MqttConfig c = parse_listed(s[i], i, gateway_id);
            const std::string where = "\"mqtt\" uplink " + escaped(c.name);
            if (!names.insert(c.name).second)
                throw ConfigError(where + ": the name is given to another uplink too");
            // The key is the broker and the client id together, such as "broker:1883
            // kovrin-gw1-lan", so the same client id may be used on two different brokers.
            if (!clients.insert(c.host + ":" + std::to_string(c.port) + " " + c.client_id).second)
                throw ConfigError(where + ": \"client_id\" " + escaped(c.client_id) +
                                  " is another uplink's on the same broker");
            out.push_back(std::move(c));
        });
    faults.throw_if_any();
    return out;
}

// A configured id is returned as it is; check_gateway_id judges it when the uplinks are parsed.
std::string gateway_id_or_host(const std::string& configured) {
    if (!configured.empty()) return configured;
    // Zeroed and one longer than what gethostname may fill, so the text is ended even if the name
    // was cut short.
    char host[HOST_NAME_MAX + 1] = {};
    // A host name that cannot be a topic level is not used as one.
    if (gethostname(host, sizeof host - 1) != 0 || !name_fault(host, kMaxNameLength, true).empty())
        return "gateway";
    return host;
}

// Gives the file's first line without its line end. Throws when the file cannot be read or that
// line is empty; open permissions merely set `warning`, and the password is still returned.
std::string read_password_file(const std::string& path, std::string& warning) {
    InputFile in(path);
    if (!in.ok()) throw ConfigError("cannot read the mqtt password file " + path + ": " + in.why());
    warning.clear();
    if (in.mode() & (S_IRWXG | S_IRWXO))
        warning = "the mqtt password file " + path +
                  " may be read by others than its owner (chmod 600 it)";
    std::string line = in.read(kMaxPasswordFile);
    // Without a line end find gives npos, and min then keeps the whole text. A file from Windows
    // ends its line with \r\n, so the \r left over is taken off too; spaces are kept as part of
    // the password.
    line.resize(std::min(line.find('\n'), line.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw ConfigError("the mqtt password file " + path + " is empty");
    return line;
}

// Returns the problem as text instead of throwing; empty means that no file is configured or that
// none was found wrong with it.
std::string ca_file_problem(const MqttConfig& c) {
    if (c.ca_file.empty()) return {};
    const std::string why = input_file_problem(c.ca_file);
    return why.empty() ? why : key_name(c, "ca_file") + " " + c.ca_file + ": " + why;
}

// Without a password file the result is empty and so is the warning, which is cleared first so
// that none is left from an earlier call.
std::string read_mqtt_password(const MqttConfig& c, std::string& warning) {
    warning.clear();
    if (c.password_file.empty()) return {};
    // A missing credential file gets its own message, which says that the credential was not
    // passed. It is thrown outside the try below, because key_name already names the uplink.
    if (!c.password_credential.empty() && access(c.password_file.c_str(), F_OK) != 0)
        throw ConfigError("the credential " + c.password_credential + " (" +
                          key_name(c, "password_credential") +
                          ") was not passed to the runner: no file " + c.password_file);
    try {
        return read_password_file(c.password_file, warning);
    } catch (const ConfigError& e) {
        // The single uplink's fault goes on unchanged; for one of a list the uplink's name is put
        // in front, since read_password_file knows just the path.
        if (c.name == "mqtt") throw;
        throw ConfigError("\"mqtt\" uplink " + escaped(c.name) + ": " + e.what());
    }
}

}  // namespace kovrin::gw
