// The keys a configuration may hold, as tables: whoever adds a key adds a row.
// A key not in its table is refused with the nearest known one.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace kovrin::gw {

struct ConfigKey {
    const char* name;
    const char* meaning;
};

// Keys of the configuration object itself.
const std::vector<ConfigKey>& top_level_keys();
// Keys of one meter: the device configuration InitSetting receives.
const std::vector<ConfigKey>& meter_keys();
const std::vector<ConfigKey>& history_tier_keys();
// Keys of a meter's "appSetting", of one of its "signals" and of its "rs485".
const std::vector<ConfigKey>& app_setting_keys();
const std::vector<ConfigKey>& signal_keys();
const std::vector<ConfigKey>& rs485_keys();

// The known key nearest to `word` by edit distance, or "" when none is
// close enough to be a likely slip.
std::string nearest_key(const std::string& word, const std::vector<ConfigKey>& keys);

// `where: unknown key "KEY"`, with "did you mean" when a known key is near;
// `where` (may be empty) says whose.
std::string unknown_key_fault(const std::string& key, const std::vector<ConfigKey>& keys,
                              const std::string& where);
// Throws a ConfigError naming every member of `obj` not in `keys`
// (unknown_key_fault).
void refuse_unknown_keys(const Json::Value& obj, const std::vector<ConfigKey>& keys,
                         const std::string& where);

// True when `id` is one of the meter's alarm signals.
bool known_signal(const std::string& id);
// The signal's alarm text; "" when it is not one.
std::string signal_text(const std::string& id);

}  // namespace kovrin::gw
