/*
 * Validates a JSON configuration and lays it over settings the caller already holds, so an absent
 * or null key keeps its present value. Two helpers, one for bounded integers and one for named
 * choices, return false with a reason, and the chain of calls stops at the first refusal. Keys
 * read before the refused one have been stored by then, so a non-empty result leaves the settings
 * partly updated.
 */
#include "framework/line_settings.h"

#include <string>

namespace kovrin::framework {

namespace {
// Reads an optional integer `key` within lo..hi; false with the reason.
bool read_int(const Json::Value& config, const char* key, int lo, int hi, int& out,
              std::string& why) {
    const Json::Value& v = config[key];
    if (v.isNull()) return true;
    if (!v.isInt() || v.asInt() < lo || v.asInt() > hi) {  // isInt refuses integers beyond int
        why = std::string("\"") + key + "\" must be an integer in " + std::to_string(lo) + ".." +
              std::to_string(hi);
        return false;
    }
    out = v.asInt();
    return true;
}

// Stores the index of the name that matches exactly, case included. A value that is not a string
// skips the loop and gets the same refusal, which lists the choices.
bool read_choice(const Json::Value& config, const char* key, const char* const* names, int count,
                 int& out, std::string& why) {
    const Json::Value& v = config[key];
    if (v.isNull()) return true;
    for (int i = 0; i < count && v.isString(); ++i)
        if (v.asString() == names[i]) {
            out = i;
            return true;
        }
    why = std::string("\"") + key + "\" must be one of";
    for (int i = 0; i < count; ++i) why += std::string(i ? ", \"" : " \"") + names[i] + "\"";
    return false;
}

}  // namespace

std::string read_line_settings(const Json::Value& config, LineSettings& s, int& retries) {
    std::string why;
    static const char* const kParities[] = {"N", "E", "O"};
    static const char* const kRts[] = {"up", "down"};
    // The present parity becomes an index into kParities, so a missing key writes the same letter
    // back.
    int parity = s.serial.parity == 'E' ? 1 : s.serial.parity == 'O' ? 2 : 0;
    const bool good = read_int(config, "baud", 1, 4000000, s.serial.baud, why) &&
                      read_choice(config, "parity", kParities, 3, parity, why) &&
                      read_int(config, "data_bits", 7, 8, s.serial.data_bits, why) &&
                      read_int(config, "stop_bits", 1, 2, s.serial.stop_bits, why) &&
                      read_int(config, "slave", 1, 247, s.slave, why) &&
                      read_int(config, "timeout_ms", 1, 60000, s.response_timeout_ms, why) &&
                      read_int(config, "byte_timeout_ms", 0, 10000, s.byte_timeout_ms, why) &&
                      read_int(config, "pause_ms", 0, 10000, s.pause_ms, why) &&
                      read_int(config, "retries", 0, 10, retries, why);
    if (!good) return why;
    // The letters must stay in the order of kParities: index 1 gives E.
    s.serial.parity = "NEO"[parity];
    if (!serial_speed_supported(s.serial.baud))
        return "\"baud\" " + std::to_string(s.serial.baud) +
               " is not a speed a serial line runs at";
    const Json::Value& rs485 = config["rs485"];
    if (!rs485.isNull()) {
        // Checked before any lookup, because JsonCpp finds keys only in an object or null. An
        // empty object is enough to switch RS-485 on, with RTS up.
        if (!rs485.isObject()) return "\"rs485\" must be an object";
        int rts = 0;
        if (!read_choice(rs485, "rts", kRts, 2, rts, why) ||
            !read_int(rs485, "delay_us", 0, 1000000, s.serial.rts_delay_us, why))
            return "rs485: " + why;
        s.serial.rs485 = true;
        s.serial.rts_up = rts == 0;
    }
    return {};
}

}  // namespace kovrin::framework
