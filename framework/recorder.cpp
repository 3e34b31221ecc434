/*
 * Turns each host call into a RecordedCall appended to calls, so the vector keeps the order in
 * which they were made. Scalars are stored as text, while the payloads of send_sp and save_history
 * are copied as bytes. The device argument is not stored, so calls of several devices on one
 * recorder cannot be told apart. The two checks that return a value answer from ao_answers and
 * batch_answer, which must be set beforehand.
 */
#include "framework/recorder.h"

#include <cstdio>

namespace kovrin::framework {

// Nine digits are enough to tell any two finite floats apart; 0.1f becomes 0.100000001, and
// expected texts must match that.
std::string float_text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

void Recorder::send_sp(SMDVDevice&, int data_id, const unsigned char* data, unsigned length,
                       bool urgent) {
    calls.push_back({"SendSP",
                     {std::to_string(data_id), std::to_string(length), urgent ? "true" : "false"},
                     {data, data + length}});
}

void Recorder::save_history(SMDVDevice&, const unsigned char* data, unsigned length) {
    calls.push_back({"SaveDeviceHistory", {std::to_string(length)}, {data, data + length}});
}

bool Recorder::check_ao_report(SMDVDevice&, const std::string& id, float value) {
    calls.push_back({"CheckAOReport", {id, float_text(value)}, {}});
    // find, unlike operator[], adds no entry for an unknown id, which answers false.
    auto it = ao_answers.find(id);
    return it != ao_answers.end() && it->second;
}

void Recorder::check_threshold(SMDVDevice&, const std::string& id, const std::string& text,
                               float value, int level) {
    calls.push_back({"CheckThreshold", {id, text, float_text(value), std::to_string(level)}, {}});
}

bool Recorder::do_batch_check(SMDVDevice&, const std::vector<rule_value>& rules) {
    // Only the number of rules is kept, not their contents.
    calls.push_back({"DoBatchCheckThreshold", {std::to_string(rules.size())}, {}});
    return batch_answer;
}

void Recorder::check_threshold_bool(SMDVDevice&, int config, const std::string& signal_id,
                                    const std::string& point_id, const std::string& text,
                                    const std::string& value, bool active, unsigned short level) {
    calls.push_back({"CheckThresholdBool",
                     {std::to_string(config), signal_id, point_id, text, value,
                      active ? "true" : "false", std::to_string(level)},
                     {}});
}

void Recorder::open_port(SMDVDevice&) { calls.push_back({"OpenPort", {}, {}}); }

void Recorder::reset(SMDVDevice&) { calls.push_back({"Reset", {}, {}}); }

void Recorder::refresh_status(SMDVDevice&) { calls.push_back({"RefreshStatus", {}, {}}); }

std::vector<RecordedCall> Recorder::named(const std::string& op) const {
    std::vector<RecordedCall> out;
    for (const auto& c : calls)
        if (c.op == op) out.push_back(c);
    return out;
}

}  // namespace kovrin::framework
