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
const std::set<std::string> kKeys = {
    "url",     "client_id",    "username", "password_file", "password_credential",
    "ca_file", "topic_prefix", "qos",      "discovery",     "discovery_prefix",
    "writes",  "rate",
};

std::string name(const std::string& key) { return "\"mqtt\".\"" + key + "\""; }

std::string text(const Json::Value& s, const std::string& key, const std::string& fallback) {
    if (!s.isMember(key)) return fallback;
    if (!s[key].isString() || s[key].asString().empty())
        throw ConfigError(name(key) + " must be a non-empty string");
    return s[key].asString();
}

bool flag(const Json::Value& s, const std::string& key, bool fallback) {
    if (!s.isMember(key)) return fallback;
    if (!s[key].isBool()) throw ConfigError(name(key) + " must be true or false");
    return s[key].asBool();
}

int integer(const Json::Value& s, const std::string& key, int fallback, int lo, int hi) {
    if (!s.isMember(key)) return fallback;
    if (!s[key].isInt() || s[key].asInt() < lo || s[key].asInt() > hi)
        throw ConfigError(name(key) + " must be an integer from " + std::to_string(lo) + " to " +
                          std::to_string(hi));
    return s[key].asInt();
}

// The default client id is "kovrin-" and a gateway id of up to 64 characters.
constexpr size_t kMaxClientIdLength = 7 + kMaxNameLength;
constexpr size_t kMaxTopicLevels = 8;
// MQTT carries at most 65535 bytes of password: its file's first line is
// looked for no further.
constexpr size_t kMaxPasswordFile = 65536;

// Levels of printable ASCII, none empty, without wildcards.
void check_topic(const std::string& key, const std::string& t) {
    if (t.find_first_of("#+") != std::string::npos || t.front() == '/' || t.back() == '/' ||
        t.find("//") != std::string::npos)
        throw ConfigError(name(key) + " must be a topic without wildcards or empty levels");
    size_t levels = 0;
    for (size_t start = 0; start <= t.size(); ++levels) {
        const size_t end = std::min(t.find('/', start), t.size());
        const std::string level = t.substr(start, end - start);
        if (const std::string why = name_fault(level, kMaxNameLength, true); !why.empty())
            throw ConfigError(name(key) + " " + escaped(t) + ": the level " + escaped(level) + " " +
                              why);
        start = end + 1;
    }
    if (levels > kMaxTopicLevels)
        throw ConfigError(name(key) + " has more than " + std::to_string(kMaxTopicLevels) +
                          " levels");
}

void parse_url(MqttConfig& c) {
    const std::string& u = c.url;
    std::string rest;
    if (u.rfind("mqtt://", 0) == 0) {
        rest = u.substr(7);
    } else if (u.rfind("mqtts://", 0) == 0) {
        rest = u.substr(8);
        c.tls = true;
        c.port = 8883;
    } else {
        throw ConfigError(name("url") + " must start with mqtt:// or mqtts://");
    }
    if (rest.find('@') != std::string::npos)
        throw ConfigError(name("url") +
                          " must not hold a user or password: use \"username\" and "
                          "\"password_file\"");
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('/') != std::string::npos)
        throw ConfigError(name("url") + " must be mqtt://host[:port], without a path");
    std::string port;
    if (!rest.empty() && rest.front() == '[') {  // [::1]:1883
        const auto close = rest.find(']');
        if (close == std::string::npos) throw ConfigError(name("url") + ": unclosed [");
        c.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw ConfigError(name("url") + ": bad port");
            port = rest.substr(close + 2);
        }
    } else {
        const auto colon = rest.rfind(':');
        c.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (c.host.empty()) throw ConfigError(name("url") + " names no host");
    if (!port.empty()) {
        char* end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        if (*end != '\0' || p < 1 || p > 65535)
            throw ConfigError(name("url") + ": port must be from 1 to 65535");
        c.port = static_cast<int>(p);
    }
}
}  // namespace

MqttConfig parse_mqtt_config(const Json::Value& s, const std::string& gateway_id) {
    if (!s.isObject()) throw ConfigError("\"mqtt\" must be an object");
    if (s.isMember("password"))
        throw ConfigError("\"mqtt\": no password in the configuration: use \"password_file\"");
    std::vector<ConfigKey> known;
    for (const auto& key : kKeys) known.push_back({key.c_str(), ""});
    known.push_back({"password", ""});  // named when it is near, then refused
    std::vector<std::string> unknown;
    for (const auto& key : s.getMemberNames()) {
        if (kKeys.count(key)) continue;
        std::string why = unknown_key_fault(key, known, "\"mqtt\"");
        if (nearest_key(key, known) == "password")
            why += " (the password goes in a file: \"password_file\")";
        unknown.push_back(why);
    }
    if (!unknown.empty()) throw ConfigError(std::move(unknown));
    MqttConfig c;
    if (!s.isMember("url")) throw ConfigError(name("url") + " is required");
    c.url = text(s, "url", "");
    parse_url(c);
    if (const std::string why = name_fault(gateway_id, kMaxNameLength, true); !why.empty())
        throw ConfigError("the gateway id " + escaped(gateway_id) + " " + why);
    c.client_id = text(s, "client_id", "kovrin-" + gateway_id);
    if (const std::string why = name_fault(c.client_id, kMaxClientIdLength, false); !why.empty())
        throw ConfigError(name("client_id") + " " + escaped(c.client_id) + " " + why);
    c.username = text(s, "username", "");
    c.password_file = text(s, "password_file", "");
    c.password_credential = text(s, "password_credential", "");
    if (!c.password_file.empty() && !c.password_credential.empty())
        throw ConfigError(name("password_file") + " and " + name("password_credential") +
                          ": use one of them");
    if (!c.password_credential.empty())
        c.password_file = credential_path(name("password_credential"), c.password_credential);
    const std::string password_key =
        c.password_credential.empty() ? "password_file" : "password_credential";
    if (!c.password_file.empty() && c.username.empty())
        throw ConfigError(name(password_key) + " needs a \"username\"");
    c.ca_file = text(s, "ca_file", "");
    if (!c.ca_file.empty() && !c.tls) throw ConfigError(name("ca_file") + " needs an mqtts:// url");
    c.topic_prefix = text(s, "topic_prefix", "kovrin/" + gateway_id);
    check_topic("topic_prefix", c.topic_prefix);
    c.qos = integer(s, "qos", 1, 0, 2);
    c.discovery = flag(s, "discovery", true);
    c.discovery_prefix = text(s, "discovery_prefix", c.discovery_prefix);
    check_topic("discovery_prefix", c.discovery_prefix);
    c.writes = flag(s, "writes", false);
    c.rate = integer(s, "rate", c.rate, 1, 100000);
    return c;
}

std::string gateway_id_or_host(const std::string& configured) {
    if (!configured.empty()) return configured;
    char host[HOST_NAME_MAX + 1] = {};
    // A host name that cannot be a topic level is not used as one.
    if (gethostname(host, sizeof host - 1) != 0 || !name_fault(host, kMaxNameLength, true).empty())
        return "gateway";
    return host;
}

std::string read_password_file(const std::string& path, std::string& warning) {
    InputFile in(path);
    if (!in.ok()) throw ConfigError("cannot read the mqtt password file " + path + ": " + in.why());
    warning.clear();
    if (in.mode() & (S_IRWXG | S_IRWXO))
        warning = "the mqtt password file " + path +
                  " may be read by others than its owner (chmod 600 it)";
    std::string line = in.read(kMaxPasswordFile);
    line.resize(std::min(line.find('\n'), line.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw ConfigError("the mqtt password file " + path + " is empty");
    return line;
}

std::string ca_file_problem(const MqttConfig& c) {
    if (c.ca_file.empty()) return {};
    const std::string why = input_file_problem(c.ca_file);
    return why.empty() ? why : name("ca_file") + " " + c.ca_file + ": " + why;
}

std::string read_mqtt_password(const MqttConfig& c, std::string& warning) {
    warning.clear();
    if (c.password_file.empty()) return {};
    if (!c.password_credential.empty() && access(c.password_file.c_str(), F_OK) != 0)
        throw ConfigError("the credential " + c.password_credential + " (" +
                          name("password_credential") + ") was not passed to the runner: no file " +
                          c.password_file);
    return read_password_file(c.password_file, warning);
}

}  // namespace kovrin::gw
