#include <json/json.h>

#include <fstream>
#include <map>

#include "sim/profile.h"

namespace kovrin::sim {
namespace {
class FixedProfile : public Profile {
public:
    explicit FixedProfile(std::map<uint16_t, uint16_t> values) : values_(std::move(values)) {}
    void fill(Registers& regs, double) override {
        for (const auto& [reg, value] : values_) regs[reg] = value;
    }

private:
    std::map<uint16_t, uint16_t> values_;
};

// Takes digits only, so a sign, a space or a hex prefix fails. The cap of six characters keeps v
// at or below 999999, which cannot overflow a long, before it is held against max.
bool parse_number(const std::string& text, long max, long& out) {
    if (text.empty() || text.size() > 6) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}
}  // namespace

std::unique_ptr<Profile> load_profile(const std::string& path, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        why = "cannot open " + path;
        return nullptr;
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        why = path + ": " + errors;
        return nullptr;
    }
    const Json::Value& regs = root["registers"];
    if (!root.isObject() || !regs.isObject()) {
        why = path + ": expected an object {\"registers\": {...}}";
        return nullptr;
    }
    std::map<uint16_t, uint16_t> values;
    for (const std::string& key : regs.getMemberNames()) {
        long reg = 0;
        const Json::Value& v = regs[key];
        if (!parse_number(key, 65535, reg) || !v.isIntegral() || v.asInt64() < 0 ||
            v.asInt64() > 65535) {
            why = path + ": register \"" + key + "\" needs a 16-bit value";
            return nullptr;
        }
        // Keys such as "7" and "007" name one register; the one met later in the loop wins.
        values[static_cast<uint16_t>(reg)] = static_cast<uint16_t>(v.asUInt());
    }
    return std::make_unique<FixedProfile>(std::move(values));
}

}  // namespace kovrin::sim
