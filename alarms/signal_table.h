// The meter's alarm signals, in evaluation order.
#pragma once

#include <cstddef>

#include "meter/kovrin_data.h"

// Selects how RunCheckThreshold turns a register into the compared value. Volts divides by 100, so
// 22050 becomes 220.5. Amps first multiplies by the CT ratio, then divides by 1000, so 1230 with a
// ratio of 20 becomes 24.6. PowerFailure looks at the three phase voltages together and needs no
// configured threshold.
enum class SignalValue { Volts, Amps, PowerFailure };
// Both comparisons are strict: a value equal to its threshold is not active in either sense.
enum class Sense { Above, Below };

struct AlarmSignal {
    // Key into both signal_config and signal_thresholds, so a changed id no longer finds the
    // settings stored under the old one.
    const char* id;
    const char* text;
    // The check copies two bytes from here as a uint16_t, so the member must be an unsigned 16-bit
    // register; a wider one would be read only in part.
    size_t field;  // offset of the watched register in the record
    SignalValue value;
    Sense sense;
};

// Any phase below this voltage is a power failure.
inline constexpr float kPowerFailureVolts = 150.0f;

// clang-format off
#define KOVRIN_AT(f) offsetof(Kovrin_Data_t, f)
// One register can feed several rows, each with its own id and threshold: ua has four voltage rows
// and is named again in the last one. The rows are 12 for phase voltages, 12 for line voltages, 3
// for currents and 1 for power failure, the 28 that the assertion below expects; a new row must
// change that number too.
inline constexpr AlarmSignal kAlarmSignals[] = {
    {"110200010010", "001#低压配电屏A相电压过高", KOVRIN_AT(ua), SignalValue::Volts, Sense::Above},
    {"110200020010", "001#低压配电屏A相电压过低", KOVRIN_AT(ua), SignalValue::Volts, Sense::Below},
    {"110200030010", "001#低压配电屏A相电压超高", KOVRIN_AT(ua), SignalValue::Volts, Sense::Above},
    {"110200040010", "001#低压配电屏A相电压超低", KOVRIN_AT(ua), SignalValue::Volts, Sense::Below},
    {"110200060010", "001#低压配电屏B相电压过高", KOVRIN_AT(ub), SignalValue::Volts, Sense::Above},
    {"110200070010", "001#低压配电屏B相电压过低", KOVRIN_AT(ub), SignalValue::Volts, Sense::Below},
    {"110200080010", "001#低压配电屏B相电压超高", KOVRIN_AT(ub), SignalValue::Volts, Sense::Above},
    {"110200090010", "001#低压配电屏B相电压超低", KOVRIN_AT(ub), SignalValue::Volts, Sense::Below},
    {"110200110010", "001#低压配电屏C相电压过高", KOVRIN_AT(uc), SignalValue::Volts, Sense::Above},
    {"110200120010", "001#低压配电屏C相电压过低", KOVRIN_AT(uc), SignalValue::Volts, Sense::Below},
    {"110200130010", "001#低压配电屏C相电压超高", KOVRIN_AT(uc), SignalValue::Volts, Sense::Above},
    {"110200140010", "001#低压配电屏C相电压超低", KOVRIN_AT(uc), SignalValue::Volts, Sense::Below},
    {"110200240010", "001#低压配电屏线电压Uab过高", KOVRIN_AT(uab), SignalValue::Volts, Sense::Above},
    {"110200250010", "001#低压配电屏线电压Uab过低", KOVRIN_AT(uab), SignalValue::Volts, Sense::Below},
    {"110200260010", "001#低压配电屏线电压Uab超高", KOVRIN_AT(uab), SignalValue::Volts, Sense::Above},
    {"110200270010", "001#低压配电屏线电压Uab过低", KOVRIN_AT(uab), SignalValue::Volts, Sense::Below},
    {"110200290010", "001#低压配电屏线电压Ubc过高", KOVRIN_AT(ubc), SignalValue::Volts, Sense::Above},
    {"110200300010", "001#低压配电屏线电压Ubc过低", KOVRIN_AT(ubc), SignalValue::Volts, Sense::Below},
    {"110200310010", "001#低压配电屏线电压Ubc超高", KOVRIN_AT(ubc), SignalValue::Volts, Sense::Above},
    {"110200320010", "001#低压配电屏线电压Ubc过低", KOVRIN_AT(ubc), SignalValue::Volts, Sense::Below},
    {"110200340010", "001#低压配电屏线电压Uca过高", KOVRIN_AT(uca), SignalValue::Volts, Sense::Above},
    {"110200350010", "001#低压配电屏线电压Uca过低", KOVRIN_AT(uca), SignalValue::Volts, Sense::Below},
    {"110200360010", "001#低压配电屏线电压Uca超高", KOVRIN_AT(uca), SignalValue::Volts, Sense::Above},
    {"110200370010", "001#低压配电屏线电压Uca过低", KOVRIN_AT(uca), SignalValue::Volts, Sense::Below},
    {"110200160010", "001#低压配电屏相电流Ia过大", KOVRIN_AT(ia), SignalValue::Amps, Sense::Above},
    {"110200180010", "001#低压配电屏相电流Ib过大", KOVRIN_AT(ib), SignalValue::Amps, Sense::Above},
    {"110200200010", "001#低压配电屏相电流Ic过大", KOVRIN_AT(ic), SignalValue::Amps, Sense::Above},
    {"120200220010", "001#交流输入停电告警", KOVRIN_AT(ua), SignalValue::PowerFailure, Sense::Below},
};
#undef KOVRIN_AT
// clang-format on
static_assert(sizeof(kAlarmSignals) / sizeof(kAlarmSignals[0]) == 28, "28 alarm signals");
