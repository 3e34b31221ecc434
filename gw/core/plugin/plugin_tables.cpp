/*
 * Holds the tables by which the runner reads records, knows the cycle's reads and names signals,
 * and turns register writes into control-code bodies and back. decode_write takes a code and body
 * apart; write_code and write_body put them together again, with the first register as the leading
 * word. Of the functions here only report_text calls the device; the others work on the tables and
 * their arguments.
 */
#include "gw/core/plugin/plugin_tables.h"

#include <cstring>

#include "host/spdevice.h"

namespace kovrin::gw {

namespace plugin_tables {

// clang-format off
const RecordField kRecordFields[] = {
    {"device_id", 0, FieldKind::U32},
    {"pt", 4, FieldKind::Pair},
    {"ct", 8, FieldKind::Pair},
    {"ua", 12, FieldKind::U16},
    {"ub", 14, FieldKind::U16},
    {"uc", 16, FieldKind::U16},
    {"uph_avg", 18, FieldKind::U16},
    {"uab", 20, FieldKind::U16},
    {"ubc", 22, FieldKind::U16},
    {"uca", 24, FieldKind::U16},
    {"ull_avg", 26, FieldKind::U16},
    {"ia", 28, FieldKind::U16},
    {"ib", 30, FieldKind::U16},
    {"ic", 32, FieldKind::U16},
    {"i_avg", 34, FieldKind::U16},
    {"i_n", 36, FieldKind::U16},
    {"pa", 38, FieldKind::S16},
    {"pb", 40, FieldKind::S16},
    {"pc", 42, FieldKind::S16},
    {"p_total", 44, FieldKind::S16},
    {"qa", 46, FieldKind::S16},
    {"qb", 48, FieldKind::S16},
    {"qc", 50, FieldKind::S16},
    {"q_total", 52, FieldKind::S16},
    {"sa", 54, FieldKind::S16},
    {"sb", 56, FieldKind::S16},
    {"sc", 58, FieldKind::S16},
    {"s_total", 60, FieldKind::S16},
    {"pfa", 62, FieldKind::S16},
    {"pfb", 64, FieldKind::S16},
    {"pfc", 66, FieldKind::S16},
    {"pf_total", 68, FieldKind::S16},
    {"freq", 70, FieldKind::U16},
    {"angle_a", 72, FieldKind::U16},
    {"ep_a", 74, FieldKind::Pair},
    {"ep_b", 78, FieldKind::Pair},
    {"ep_c", 82, FieldKind::Pair},
    {"ep_total", 86, FieldKind::Pair},
    {"eq_a", 90, FieldKind::Pair},
    {"eq_b", 94, FieldKind::Pair},
    {"eq_c", 98, FieldKind::Pair},
    {"eq_total", 102, FieldKind::Pair},
    {"update_time", 106, FieldKind::Stamp},
};
// Taken from the table, so loops over it follow a change. The fields lie without gaps, and the
// last, a 7-byte stamp at offset 106, ends at 113, which is kRecordSize; a field of another width
// would move those after it.
const size_t kRecordFieldCount = sizeof kRecordFields / sizeof kRecordFields[0];

// The counts add up to 51 registers, as many as the record has words between its 4-byte device
// number and its 7-byte stamp: (113 - 4 - 7) / 2. The second, third and fourth reads adjoin: 4096
// + 13 is 4109, and 4109 + 16 is 4125.
const CycleRead kCycleReads[] = {{2, 4}, {4096, 13}, {4109, 16}, {4125, 1}, {4131, 1}, {8192, 16}};
const size_t kCycleReadCount = sizeof kCycleReads / sizeof kCycleReads[0];

// Looked up by id, and the first match wins, so an id may stand here only once. The text cannot
// serve as a key: 110200250010 and 110200270010 share theirs.
const Signal kSignals[] = {
    {"110200010010", "001#低压配电屏A相电压过高", "phase A voltage high", "V"},
    {"110200020010", "001#低压配电屏A相电压过低", "phase A voltage low", "V"},
    {"110200030010", "001#低压配电屏A相电压超高", "phase A voltage very high", "V"},
    {"110200040010", "001#低压配电屏A相电压超低", "phase A voltage very low", "V"},
    {"110200060010", "001#低压配电屏B相电压过高", "phase B voltage high", "V"},
    {"110200070010", "001#低压配电屏B相电压过低", "phase B voltage low", "V"},
    {"110200080010", "001#低压配电屏B相电压超高", "phase B voltage very high", "V"},
    {"110200090010", "001#低压配电屏B相电压超低", "phase B voltage very low", "V"},
    {"110200110010", "001#低压配电屏C相电压过高", "phase C voltage high", "V"},
    {"110200120010", "001#低压配电屏C相电压过低", "phase C voltage low", "V"},
    {"110200130010", "001#低压配电屏C相电压超高", "phase C voltage very high", "V"},
    {"110200140010", "001#低压配电屏C相电压超低", "phase C voltage very low", "V"},
    {"110200240010", "001#低压配电屏线电压Uab过高", "line voltage AB high", "V"},
    {"110200250010", "001#低压配电屏线电压Uab过低", "line voltage AB low", "V"},
    {"110200260010", "001#低压配电屏线电压Uab超高", "line voltage AB very high", "V"},
    {"110200270010", "001#低压配电屏线电压Uab过低", "line voltage AB very low", "V"},
    {"110200290010", "001#低压配电屏线电压Ubc过高", "line voltage BC high", "V"},
    {"110200300010", "001#低压配电屏线电压Ubc过低", "line voltage BC low", "V"},
    {"110200310010", "001#低压配电屏线电压Ubc超高", "line voltage BC very high", "V"},
    {"110200320010", "001#低压配电屏线电压Ubc过低", "line voltage BC very low", "V"},
    {"110200340010", "001#低压配电屏线电压Uca过高", "line voltage CA high", "V"},
    {"110200350010", "001#低压配电屏线电压Uca过低", "line voltage CA low", "V"},
    {"110200360010", "001#低压配电屏线电压Uca超高", "line voltage CA very high", "V"},
    {"110200370010", "001#低压配电屏线电压Uca过低", "line voltage CA very low", "V"},
    {"110200160010", "001#低压配电屏相电流Ia过大", "phase A overcurrent", "A"},
    {"110200180010", "001#低压配电屏相电流Ib过大", "phase B overcurrent", "A"},
    {"110200200010", "001#低压配电屏相电流Ic过大", "phase C overcurrent", "A"},
    {"120200220010", "001#交流输入停电告警", "AC input power failure", "V"},
};
// clang-format on
const size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

namespace {
// Sizes are in bytes, two for each word: a register and one value take 4, a first register and 123
// values take 2 + 246 = 248.
const WriteShape kWrites[] = {
    {kWriteOne, 4, 4, "a register and a value"},
    {kWriteMany, 4, 2 + 2 * 123, "a first register and 1 to 123 values"},
};

// Compares whole ids, so `id` must be a terminated string and not null. The nullptr for an unknown
// id is what the three lookups below pass on.
const Signal* find_signal(const char* id) {
    for (size_t i = 0; i < kSignalCount; ++i)
        if (std::strcmp(kSignals[i].id, id) == 0) return &kSignals[i];
    return nullptr;
}
}  // namespace

const char* signal_text(const char* id) {
    const Signal* s = find_signal(id);
    return s ? s->text : nullptr;
}

const char* signal_label(const char* id) {
    const Signal* s = find_signal(id);
    return s ? s->label : nullptr;
}

const char* signal_unit(const char* id) {
    const Signal* s = find_signal(id);
    return s ? s->unit : nullptr;
}

std::optional<uint32_t> record_device_id(const std::vector<unsigned char>& record) {
    if (record.size() < 4) return std::nullopt;
    uint32_t id = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order: the
    // bytes 5, 1, 0, 0 give 1 * 256 + 5 = 261.
    for (int i = 3; i >= 0; --i) id = id << 8 | record[static_cast<size_t>(i)];
    return id;
}

const WriteShape* write_shape(int code) {
    for (const WriteShape& w : kWrites)
        if (w.code == code) return &w;
    return nullptr;
}

std::optional<RegisterWrite> decode_write(int code, const std::vector<unsigned char>& body) {
    const WriteShape* shape = write_shape(code);
    // The minimum of 4 bytes ensures that there is a first register and at least one value, which
    // the lines below count on.
    if (!shape || body.size() < shape->min_bytes || body.size() > shape->max_bytes)
        return std::nullopt;
    std::vector<uint16_t> words(body.size() / 2);  // an odd last byte is no word
    // Copies only whole words: of a 7-byte body 6 bytes are taken, a register and two values.
    std::memcpy(words.data(), body.data(), words.size() * 2);
    // The last member remembers the code, so that a single value sent with kWriteMany goes out
    // with kWriteMany again.
    return RegisterWrite{words[0], {words.begin() + 1, words.end()}, code == kWriteMany};
}

int write_code(const RegisterWrite& w) {
    return w.values.size() == 1 && !w.several ? kWriteOne : kWriteMany;
}

// Does not look at `several`: one value gives the same 4 bytes under either code. The cast keeps
// the low 16 bits of `first`, so it has to lie in 0 to 65535.
std::vector<unsigned char> write_body(const RegisterWrite& w) {
    std::vector<uint16_t> words{static_cast<uint16_t>(w.first)};
    words.insert(words.end(), w.values.begin(), w.values.end());
    std::vector<unsigned char> body(words.size() * 2);
    std::memcpy(body.data(), words.data(), body.size());
    return body;
}

std::optional<std::string> report_text(SMDSPDevice& dev) {
    std::string text(4096, '\0');
    int used = 0;
    int rc = dev.DeviceIoControl(kReportText, nullptr, 0, text.data(),
                                 static_cast<int>(text.size()), used);
    // A failed call that reports more bytes than the buffer has is taken as a request for that
    // size. If 6000 are asked for, the buffer grows from 4096 to 6000 and the call is made once
    // more; there is no third try.
    if (rc != 0 && used > static_cast<int>(text.size())) {
        text.resize(static_cast<size_t>(used));
        rc = dev.DeviceIoControl(kReportText, nullptr, 0, text.data(),
                                 static_cast<int>(text.size()), used);
    }
    // Checked before the resize below, where a negative count would turn into a huge size.
    if (rc != 0 || used < 0 || used > static_cast<int>(text.size())) return std::nullopt;
    text.resize(static_cast<size_t>(used));
    return text;
}

}  // namespace plugin_tables

}  // namespace kovrin::gw
