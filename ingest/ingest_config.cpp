#include "ingest/ingest_config.h"

#include <climits>

#include "gw/core/config/config.h"
#include "gw/core/config/config_keys.h"
#include "gw/core/config/credentials.h"
#include "gw/core/config/name_rules.h"
#include "gw/outputs/mqtt/mqtt_config.h"

namespace kovrin::ingest {

using gw::ConfigError;
using gw::ConfigFaults;
using gw::ConfigKey;

namespace {
const std::vector<ConfigKey> kTopKeys = {
    {"brokers", "the brokers records come from (a list)"},
    {"shared_group", "a shared subscription's group: ingest processes share the load"},
    {"client_id", "the MQTT client id, unique per broker"},
    {"postgres", "a libpq connection string, without a password"},
    {"plugin", "the kovrin.so that scales values"},
    {"resend_after_s", "how old a gap is before it is asked for"},
    {"keep_raw_days", "days raw records are kept"},
    {"batch_records", "records written in one transaction at most"},
    {"batch_ms", "the longest a record waits for its batch"},
};
const std::vector<ConfigKey> kBrokerKeys = {
    {"url", "mqtt://host[:port] or mqtts://host[:port]"},
    {"username", "the user name at the broker"},
    {"password_credential", "the systemd credential holding the password"},
    {"password_file", "the file holding the password"},
    {"ca_file", "CA certificates for mqtts://"},
    {"topics", "topic filters of record payloads"},
};

struct IntKey {
    const char* name;
    int IngestConfig::*field;
    int min, max;
};
const IntKey kIntKeys[] = {
    {"resend_after_s", &IngestConfig::resend_after_s, 1, 86400},
    {"keep_raw_days", &IngestConfig::keep_raw_days, 1, 3660},
    {"batch_records", &IngestConfig::batch_records, 1, 100000},
    {"batch_ms", &IngestConfig::batch_ms, 1, 60000},
};

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

std::string text_of(const Json::Value& obj, const char* key, const std::string& where) {
    if (!obj.isMember(key)) return {};
    const Json::Value& v = obj[key];
    if (!v.isString()) throw ConfigError(where + quoted(key) + " must be a string");
    return v.asString();
}

void parse_url(BrokerConfig& b, const std::string& where) {
    const std::string& u = b.url;
    std::string rest;
    if (u.rfind("mqtt://", 0) == 0) {
        rest = u.substr(7);
    } else if (u.rfind("mqtts://", 0) == 0) {
        rest = u.substr(8);
        b.tls = true;
        b.port = 8883;
    } else {
        throw ConfigError(where + "\"url\" must start with mqtt:// or mqtts://");
    }
    if (rest.find('@') != std::string::npos)
        throw ConfigError(where + "\"url\" must hold no user or password");
    if (rest.find('/') != std::string::npos)
        throw ConfigError(where + "\"url\" must be mqtt://host[:port], without a path");
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) throw ConfigError(where + "\"url\": unclosed [");
        b.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw ConfigError(where + "\"url\": bad port");
            port = rest.substr(close + 2);
        }
    } else {
        const size_t colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (b.host.empty()) throw ConfigError(where + "\"url\" names no host");
    if (port.empty() && rest.find(':') == std::string::npos) return;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
        throw ConfigError(where + "\"url\": port must be from 1 to 65535");
    b.port = std::stoi(port);
}

void parse_topics(const Json::Value& b, BrokerConfig& out, const std::string& where) {
    if (!b.isMember("topics")) {
        out.topics = default_topics();
        return;
    }
    const Json::Value& t = b["topics"];
    if (!t.isArray() || t.empty())
        throw ConfigError(where + "\"topics\" must be a list of topic filters");
    for (const Json::Value& v : t) {
        const std::string f = v.isString() ? v.asString() : std::string();
        const std::string why =
            f.empty() ? "must be a topic filter" : gw::name_fault(f, 256, false);
        if (!why.empty() || f.rfind("$share/", 0) == 0)
            throw ConfigError(where + "\"topics\": " + gw::escaped(f) + " " +
                              (why.empty() ? "names a shared group: use \"shared_group\"" : why));
        out.topics.push_back(f);
    }
}

BrokerConfig parse_broker(const Json::Value& b, const std::string& where) {
    if (!b.isObject()) throw ConfigError(where + "must be an object");
    ConfigFaults faults;
    faults.check(
        [&] { gw::refuse_unknown_keys(b, kBrokerKeys, where.substr(0, where.size() - 2)); });
    if (b.isMember("password"))
        faults.add(ConfigError(where + "\"password\" is not kept in the configuration: use "
                                       "\"password_credential\" or \"password_file\""));
    BrokerConfig out;
    faults.check([&] {
        if (!b.isMember("url")) throw ConfigError(where + "\"url\" is required");
        out.url = text_of(b, "url", where);
        parse_url(out, where);
    });
    faults.check([&] {
        out.username = text_of(b, "username", where);
        out.password_file = text_of(b, "password_file", where);
        out.password_credential = text_of(b, "password_credential", where);
        out.ca_file = text_of(b, "ca_file", where);
        const bool password = !out.password_file.empty() || !out.password_credential.empty();
        if (!out.password_file.empty() && !out.password_credential.empty())
            throw ConfigError(where +
                              "\"password_file\" and \"password_credential\" exclude "
                              "each other");
        if (password && out.username.empty())
            throw ConfigError(where + "a password needs \"username\"");
        if (!out.ca_file.empty() && !out.tls)
            throw ConfigError(where + "\"ca_file\" needs an mqtts:// url");
    });
    faults.check([&] { parse_topics(b, out, where); });
    faults.throw_if_any();
    return out;
}

void parse_brokers(const Json::Value& root, IngestConfig& c, ConfigFaults& faults) {
    const Json::Value& list = root["brokers"];
    if (!root.isMember("brokers") || !list.isArray() || list.empty()) {
        faults.add(ConfigError("\"brokers\" must be a list of at least one broker"));
        return;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        faults.check([&] {
            c.brokers.push_back(parse_broker(list[i], "\"brokers\"[" + std::to_string(i) + "]: "));
        });
}

void parse_postgres(const Json::Value& root, IngestConfig& c) {
    if (!root.isMember("postgres")) throw ConfigError("\"postgres\" is required");
    c.postgres = text_of(root, "postgres", "");
    // libpq's key=value form or a URI: neither may carry the password.
    const bool uri =
        c.postgres.rfind("postgres", 0) == 0 && c.postgres.find("://") != c.postgres.npos;
    const bool has_password =
        c.postgres.find("password") != std::string::npos ||
        (uri && c.postgres.find('@') != std::string::npos &&
         c.postgres.substr(0, c.postgres.find('@')).find(':', c.postgres.find("://") + 3) !=
             std::string::npos);
    if (has_password)
        throw ConfigError(
            "\"postgres\" must hold no password: give it in PGPASSFILE or as the "
            "credential kovrin-ingest-postgres.password");
}

void parse_names(const Json::Value& root, IngestConfig& c, ConfigFaults& faults) {
    faults.check([&] {
        c.shared_group = text_of(root, "shared_group", "");
        if (root.isMember("shared_group")) {
            const std::string why = gw::name_fault(c.shared_group, gw::kMaxNameLength, true);
            if (!why.empty()) throw ConfigError("\"shared_group\" " + why);
        }
    });
    faults.check([&] {
        c.client_id = text_of(root, "client_id", "");
        if (!root.isMember("client_id"))
            c.client_id = "kovrin-ingest-" + gw::gateway_id_or_host("");
        const std::string why = gw::name_fault(c.client_id, 71, false);
        if (!why.empty()) throw ConfigError("\"client_id\" " + why);
    });
    faults.check([&] { c.plugin = text_of(root, "plugin", ""); });
}
}  // namespace

const std::vector<std::string>& default_topics() {
    static const std::vector<std::string> topics = {"kovrin/+/+/records", "kovrin/+/+/record"};
    return topics;
}

IngestConfig parse_ingest_config(const Json::Value& root) {
    if (!root.isObject()) throw ConfigError("the configuration must be a JSON object");
    IngestConfig c;
    ConfigFaults faults;
    faults.check([&] { gw::refuse_unknown_keys(root, kTopKeys, ""); });
    parse_brokers(root, c, faults);
    faults.check([&] { parse_postgres(root, c); });
    parse_names(root, c, faults);
    for (const IntKey& k : kIntKeys)
        faults.check([&] {
            if (!root.isMember(k.name)) return;
            const Json::Value& v = root[k.name];
            if (!v.isInt() || v.asInt() < k.min || v.asInt() > k.max)
                throw ConfigError(quoted(k.name) + " must be an integer from " +
                                  std::to_string(k.min) + " to " + std::to_string(k.max));
            c.*k.field = v.asInt();
        });
    faults.throw_if_any();
    return c;
}

IngestConfig load_ingest_config(const std::string& path) {
    const Json::Value doc = gw::read_config_file(path);  // its faults name the file
    try {
        IngestConfig c = parse_ingest_config(doc);
        const std::string dir = path.find('/') == std::string::npos
                                    ? std::string(".")
                                    : path.substr(0, path.rfind('/'));
        if (!c.plugin.empty() && c.plugin[0] != '/') c.plugin = dir + "/" + c.plugin;
        return c;
    } catch (const ConfigError& e) {
        std::vector<std::string> faults;
        for (const std::string& f : e.faults()) faults.push_back(path + ": " + f);
        throw ConfigError(faults);
    }
}

std::string subscription(const IngestConfig& config, const std::string& topic) {
    if (config.shared_group.empty()) return topic;
    return "$share/" + config.shared_group + "/" + topic;
}

std::string broker_password(const BrokerConfig& b, std::string& warning) {
    warning.clear();
    std::string file = b.password_file;
    if (!b.password_credential.empty())
        file = gw::credential_path("\"password_credential\"", b.password_credential);
    if (file.empty()) return {};
    return gw::read_password_file(file, warning);
}

}  // namespace kovrin::ingest
