/*
 * Turns the latest meter record into alarm decisions by walking the signal table once per call.
 * Each enabled row is scaled to volts or amps, compared with its configured threshold and passed
 * to CheckThresholdBool with its text and the measured value. Power failure takes its own branch,
 * which tests three phases against a fixed limit.
 */
#include <boost/lexical_cast.hpp>
#include <cstring>
#include <locale>
#include <sstream>

#include "alarms/signal_table.h"
#include "meter/kovrin.h"

namespace {
float reg_at(const Kovrin_Data_t& r, size_t offset) {
    uint16_t w;
    // memcpy reads the register without alignment or aliasing trouble, whatever the offset. A
    // float holds each 16-bit value exactly.
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&r) + offset, sizeof w);
    return static_cast<float>(w);
}

std::string phases_text(float ua, float ub, float uc) {
    std::ostringstream s;
    // Keeps the decimal point a "." even if the program sets another global locale.
    s.imbue(std::locale::classic());
    s << "UA:" << ua << " "
      << "UB:" << ub << " UC:" << uc;
    return s.str();
}
}  // namespace

void Kovrin::RunCheckThreshold() {
    if (b_mode != 2) return;
    const float ct = static_cast<float>(ct_ratio(record));
    std::string text;  // the alarm text, one buffer for every signal
    for (const AlarmSignal& sig : kAlarmSignals) {
        const std::string id = sig.id;
        const int config = signal_config[id];
        if (config == 0) continue;
        if (sig.value == SignalValue::PowerFailure) {
            const float ua = record.ua / 100.0f;
            const float ub = record.ub / 100.0f;
            const float uc = record.uc / 100.0f;
            const bool failed =
                ua < kPowerFailureVolts || ub < kPowerFailureVolts || uc < kPowerFailureVolts;
            text.assign(sig.text);
            // Called for inactive signals as well, with failed false, so the callee gets both
            // states.
            CheckThresholdBool(config, id, id, text, phases_text(ua, ub, uc), failed, 1);
            continue;
        }
        const float raw = reg_at(record, sig.field);
        const float value = sig.value == SignalValue::Volts ? raw / 100.0f : (raw * ct) / 1000.0f;
        const std::string value_text = boost::lexical_cast<std::string>(value);
        const float threshold = signal_thresholds[id];
        const bool active = sig.sense == Sense::Above ? value > threshold : value < threshold;
        text.assign(sig.text);
        CheckThresholdBool(config, id, id, text, value_text, active, 1);
    }
}
