/*
 * Gathers the faults of a whole configuration file into one error. A file that cannot be read or
 * is not JSON throws at once, since there is nothing to check. After that the main part, the
 * output sections and the machine's ports and history place are checked in turn, and the error is
 * thrown at the end.
 */
#include "gw/commands/usable_config.h"

namespace kovrin::gw {

UsableConfig usable_config(const std::string& path) {
    UsableConfig u;
    const Json::Value doc = read_config_file(path);
    ConfigFaults faults;
    // Tells whether u.config was filled; until then it holds defaults, which must not be judged as
    // the user's settings.
    bool read = false;
    faults.check([&] {
        u.config = config_of_file(doc, path);
        read = true;
    });
    // The output sections are checked even when the rest is at fault, so
    // that every fault of the file is told at once.
    const Json::Value& http = doc.isObject() && doc.isMember("http") ? doc["http"] : Json::Value();
    // Mixing a member with a temporary makes the conditional yield a copy, which the reference
    // keeps alive.
    const Json::Value& mqtt = doc.isObject() && doc.isMember("mqtt") ? doc["mqtt"] : Json::Value();
    if (!http.isNull()) faults.check([&] { u.http = parse_http_settings(http); });
    if (!mqtt.isNull()) {
        faults.check([&] {
            const Json::Value& id = doc["gateway_id"];
            // When the main part is at fault, the id is taken from the document as written, so
            // that the uplinks can still be checked.
            u.uplinks =
                parse_mqtt_uplinks(mqtt, gateway_id_or_host(read            ? u.config.gateway_id
                                                            : id.isString() ? id.asString()
                                                                            : std::string()));
        });
        // Empty when the section could not be parsed, so its faults are not followed by others.
        for (const MqttConfig& m : u.uplinks)
            faults.check([&] {
                std::string warning;  // the commands tell it where they use the file
                read_mqtt_password(m, warning);
                if (const std::string why = ca_file_problem(m); !why.empty())
                    throw ConfigError(why);
            });
    }
    if (read) {
        faults.check([&] { check_usable(u.config); });
        // Needs the history path of a configuration that was read; with the defaults, a batch
        // uplink would be blamed for a history the file may well name.
        for (const MqttConfig& m : u.uplinks)
            if (m.records == RecordForm::Batch && u.config.history.empty())
                faults.add(
                    ConfigError(key_name(m, "records") +
                                ": \"batch\" needs a \"history\" (batches are read from it)"));
        u.warnings = config_warnings(u.config);
        for (auto& w : port_warnings(u.config)) u.warnings.push_back(std::move(w));
    }
    faults.throw_if_any(path + ": ");
    return u;
}

}  // namespace kovrin::gw
