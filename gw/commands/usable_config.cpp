#include "gw/commands/usable_config.h"

UsableConfig usable_config(const std::string& path) {
    UsableConfig u;
    u.config = load_config(path);
    u.warnings = config_warnings(u.config);
    check_usable(u.config);
    if (!u.config.http.isNull()) u.http = parse_http_settings(u.config.http);
    if (!u.config.mqtt.isNull()) {
        u.mqtt = parse_mqtt_config(u.config.mqtt, gateway_id_or_host(u.config.gateway_id));
        std::string warning;  // the commands tell it where they use the file
        read_mqtt_password(*u.mqtt, warning);
    }
    return u;
}
