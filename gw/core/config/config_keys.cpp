/*
 * Holds the tables of accepted configuration keys and turns a key outside them into a message that
 * suggests a likely spelling. refuse_unknown_keys compares the member names of one JSON object
 * with one table; each miss goes to unknown_key_fault, which asks nearest_key, which ranks the
 * rows by edit_distance. The tables are constants, so the calls share no changing state and need
 * no order among themselves. Signal ids are not listed here: known_signal and signal_text look
 * them up in the plug-in's tables.
 */
#include "gw/core/config/config_keys.h"

#include <algorithm>

#include "gw/core/config/config.h"
#include "gw/core/config/name_rules.h"
#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

namespace {
// Names are matched exactly, case included. The order of the rows matters in nearest_key alone,
// where the first of two equally near names wins.
const std::vector<ConfigKey> kTopLevel = {
    {"plugin", "path of kovrin.so"},
    {"history", "SQLite file of stored records"},
    {"interval_ms", "time from one poll of a line to the next"},
    {"backoff_after", "failed polls in a row before a meter is backed off"},
    {"prove_quiet", "end each round of a line with a short read that proves its last cycle"},
    {"backoff_max_ms", "the longest wait between polls of a backed-off meter"},
    {"meters", "the device configurations"},
    {"history_keep_days", "days a stored record is kept (the raw tier's keep)"},
    {"history_tiers", "how long each tier is kept: raw_keep, minute_keep, quarter_keep"},
    {"history_max_mb", "the most the history file may take, MiB"},
    {"history_commit_ms", "records committed to the history together, at most this long apart"},
    {"history_values", "\"every_3_min\" or \"every_record\": which records keep their values"},
    {"gateway_id", "the gateway's name"},
    {"mqtt", "the MQTT uplink"},
    {"http", "the HTTP page and API"},
    {"control_socket", "the control socket's path (\"\": none)"},
    {"log_level", "what run writes to its journal: error, warning, info or debug"},
};

const std::vector<ConfigKey> kMeter = {
    {"device_id", "the device number"},
    {"port", "the serial device, tcp://host:port or rtu+tcp://host:port"},
    {"name", "the meter's name, shown instead of its device id"},
    {"location", "where the meter is"},
    {"baud", "line speed"},
    {"parity", "N, E or O"},
    {"data_bits", "7 or 8"},
    {"stop_bits", "1 or 2"},
    {"rs485", "the port's RS-485 mode"},
    {"slave", "Modbus slave address"},
    {"timeout_ms", "response time-out"},
    {"byte_timeout_ms", "silence that ends a frame"},
    {"pause_ms", "extra silence between requests"},
    {"retries", "repeats of a failed exchange"},
    {"appSetting", "the plug-in's own settings"},
    {"signals", "alarm signals: config, threshold, confirm_cycles"},
};

// Of "history_tiers".
const std::vector<ConfigKey> kHistoryTiers = {
    {"raw_keep", "how long stored records are kept (\"24h\")"},
    {"minute_keep", "how long the rows per minute are kept (\"30d\")"},
    {"quarter_keep", "how long the rows per 15 minutes are kept (\"10y\")"},
};

// Of "appSetting": what the plug-in reads.
const std::vector<ConfigKey> kAppSetting = {
    {"b_mode", "2: the alarm signals are evaluated"},
};

// Of one entry of "signals".
const std::vector<ConfigKey> kSignal = {
    {"config", "how the signal is evaluated"},
    {"threshold", "the value it is compared with"},
    {"confirm_cycles", "cycles in a row that must agree before its alarm is raised or cleared"},
};

// Of "rs485".
const std::vector<ConfigKey> kRs485 = {
    {"rts", "up or down while sending"},
    {"delay_us", "RTS delay around a frame"},
};

// Letters compared without case; two neighbouring letters swapped count as
// one slip (optimal string alignment).
size_t edit_distance(const std::string& a, const std::string& b) {
    // The casts matter: std::tolower is undefined for negative values other than EOF, and a byte
    // of a UTF-8 sequence is negative where char is signed.
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    };
    // Rows i-2, i-1 and i of the distances between prefixes of a and b.
    std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
    // Row 0: an empty prefix of a becomes the first j letters of b by j insertions.
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Column 0: i letters become an empty prefix by i deletions.
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of a deletion, an insertion and a substitution; the last costs nothing
            // when the letters agree. "bauf" against "baud" comes to 1 by the substitution in the
            // last cell.
            row[j] = std::min(
                {prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // "prot" against "port": at i = 3, j = 3 the pairs are crossed, so the cost is
            // before[1] + 1 = 1, where two substitutions would give 2. The bounds on i and j keep
            // the indexes valid and make sure that `before` already holds row i-2.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the three buffers without copying: `before` takes row i-1 and `prev` row i.
        // `row` gets the oldest buffer, whose stale content is harmless because the next round
        // overwrites every cell before reading it.
        std::swap(before, prev);
        std::swap(prev, row);
    }
    // The last swap left the final row in `prev`. With an empty a the loop did not run, and this
    // is row 0, giving b.size().
    return prev[b.size()];
}
}  // namespace

const std::vector<ConfigKey>& top_level_keys() { return kTopLevel; }
const std::vector<ConfigKey>& meter_keys() { return kMeter; }
const std::vector<ConfigKey>& history_tier_keys() { return kHistoryTiers; }
const std::vector<ConfigKey>& app_setting_keys() { return kAppSetting; }
const std::vector<ConfigKey>& signal_keys() { return kSignal; }
const std::vector<ConfigKey>& rs485_keys() { return kRs485; }

std::string nearest_key(const std::string& word, const std::vector<ConfigKey>& keys) {
    std::string best;
    // One more than the largest distance accepted, since the test below is strict. Words of up to
    // 8 letters may be 2 away, longer ones a third of their length: 12 letters allow 4.
    size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
    for (const ConfigKey& k : keys) {
        const size_t d = edit_distance(word, k.name);
        // Strictly less, so that a tie stays with the earlier row. A key that differs only in case
        // has distance 0: "Baud" is unknown to the exact match but leads straight to "baud".
        if (d < best_distance) {
            best_distance = d;
            best = k.name;
        }
    }
    return best;
}

std::string unknown_key_fault(const std::string& key, const std::vector<ConfigKey>& keys,
                              const std::string& where) {
    // The key comes from the configuration and may hold quotes or control characters, so it is
    // escaped; the suggestion comes from a table and is not. With `where` "meter 3" and key "bauf"
    // the result is: meter 3: unknown key "bauf": did you mean "baud"?
    std::string why = (where.empty() ? "" : where + ": ") + "unknown key " + escaped(key);
    if (const std::string near = nearest_key(key, keys); !near.empty())
        why += ": did you mean \"" + near + "\"?";
    return why;
}

void refuse_unknown_keys(const Json::Value& obj, const std::vector<ConfigKey>& keys,
                         const std::string& where) {
    // Faults are gathered before the throw, so one attempt reports all the unknown keys of this
    // object and not just the first.
    std::vector<std::string> faults;
    // getMemberNames accepts an object or a null value, which has no members and passes; the
    // caller must have ruled out other JSON types.
    for (const auto& name : obj.getMemberNames()) {
        const bool known = std::any_of(keys.begin(), keys.end(),
                                       [&](const ConfigKey& k) { return name == k.name; });
        if (!known) faults.push_back(unknown_key_fault(name, keys, where));
    }
    if (!faults.empty()) throw ConfigError(std::move(faults));
}

// Rests on signal_text giving "" for an unknown id, so a signal whose text were empty would count
// as unknown.
bool known_signal(const std::string& id) { return !signal_text(id).empty(); }

std::string signal_text(const std::string& id) {
    const char* text = plugin_tables::signal_text(id.c_str());
    // The null must be caught here, because building a std::string from a null pointer is
    // undefined.
    return text ? text : std::string();
}

}  // namespace kovrin::gw
