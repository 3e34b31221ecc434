// The runner's copy of the plug-in's tables, held to the plug-in's own
// types: a field moved or a signal renamed in the plug-in fails here.
#include "gw/core/plugin/plugin_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "alarms/signal_table.h"
#include "gw/core/plugin/record_fields.h"
#include "meter/kovrin_data.h"
#include "meter/polling.h"

using namespace kovrin::gw;

namespace {
using plugin_tables::FieldKind;

// Compares the runner's tables with the plug-in's own structures, so that the two cannot drift
// apart unnoticed. Record fields, poll blocks and signals are compared by position, so their order
// counts as much as their content. The later tests run the functions that serve labels, units,
// records and write bodies on the plug-in's types and values. PluginField is the plug-in's side of
// the record layout, which FIELD fills from Kovrin_Data_t itself.
struct PluginField {
    const char* name;
    size_t offset;
    size_t size;
    bool is_signed;
};

// Takes offset and size from the compiler, so they follow any change of the struct. The array
// extents are stripped before the sign is asked for, because is_signed is false for an array type
// whatever its elements are; the size remains that of the whole array.
#define FIELD(f)                                                                              \
    PluginField {                                                                             \
#f, offsetof(Kovrin_Data_t, f), sizeof(Kovrin_Data_t::f),                             \
            std::is_signed < std::remove_all_extents_t < decltype(Kovrin_Data_t::f)>> ::value \
    }
// Must list the fields in the order of the runner's table, since the test pairs them by index. The
// time stamp is left out here and checked on its own as the last field.
const PluginField kPluginFields[] = {
    FIELD(device_id), FIELD(pt),       FIELD(ct),       FIELD(ua),      FIELD(ub),
    FIELD(uc),        FIELD(uph_avg),  FIELD(uab),      FIELD(ubc),     FIELD(uca),
    FIELD(ull_avg),   FIELD(ia),       FIELD(ib),       FIELD(ic),      FIELD(i_avg),
    FIELD(i_n),       FIELD(pa),       FIELD(pb),       FIELD(pc),      FIELD(p_total),
    FIELD(qa),        FIELD(qb),       FIELD(qc),       FIELD(q_total), FIELD(sa),
    FIELD(sb),        FIELD(sc),       FIELD(s_total),  FIELD(pfa),     FIELD(pfb),
    FIELD(pfc),       FIELD(pf_total), FIELD(freq),     FIELD(angle_a), FIELD(ep_a),
    FIELD(ep_b),      FIELD(ep_c),     FIELD(ep_total), FIELD(eq_a),    FIELD(eq_b),
    FIELD(eq_c),      FIELD(eq_total),
};
#undef FIELD

// Bytes that a field of this kind takes up in the record; a Pair is two 16-bit words.
size_t kind_size(FieldKind k) {
    switch (k) {
        case FieldKind::U16:
        case FieldKind::S16:
            return 2;
        case FieldKind::U32:
        case FieldKind::Pair:
            return 4;
        case FieldKind::Stamp:
            return sizeof(ttime);
    }
    // Reached only by a value outside the cases above; 0 matches the size of no field, so the
    // comparison fails.
    return 0;
}

TEST(PluginTables, RecordLayoutIsThePluginsRecord) {
    ASSERT_EQ(plugin_tables::kRecordSize, sizeof(Kovrin_Data_t));
    // Both counts are compared before the loop, so indexing the runner's table stays in range and
    // a field missing on one side is noticed.
    const size_t plugin_count = sizeof kPluginFields / sizeof kPluginFields[0];
    // Every field of the plug-in's record, in order, then the time stamp.
    ASSERT_EQ(plugin_tables::kRecordFieldCount, plugin_count + 1);
    for (size_t i = 0; i < plugin_count; ++i) {
        const auto& ours = plugin_tables::kRecordFields[i];
        const PluginField& theirs = kPluginFields[i];
        SCOPED_TRACE(theirs.name);
        EXPECT_STREQ(ours.name, theirs.name);
        EXPECT_EQ(ours.offset, theirs.offset);
        EXPECT_EQ(kind_size(ours.kind), theirs.size);
        // Only the 16-bit kinds tell signed from unsigned. For a wider field the right side is
        // false, which just requires that the runner does not call it S16.
        EXPECT_EQ(ours.kind == FieldKind::S16, theirs.is_signed && theirs.size == 2);
    }
    const auto& stamp = plugin_tables::kRecordFields[plugin_count];
    EXPECT_STREQ(stamp.name, "update_time");
    EXPECT_EQ(stamp.offset, offsetof(Kovrin_Data_t, update_time));
    EXPECT_EQ(stamp.kind, FieldKind::Stamp);
}

TEST(PluginTables, CycleReadsAreThePluginsPollBlocksInOrder) {
    ASSERT_EQ(plugin_tables::kCycleReadCount, size_t(kPollBlockCount));
    for (int i = 0; i < kPollBlockCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plugin_tables::kCycleReads[i].first, kPollBlocks[i].first);
        EXPECT_EQ(plugin_tables::kCycleReads[i].count, kPollBlocks[i].count);
    }
}

TEST(PluginTables, SignalsAreThePluginsSignalsInOrder) {
    const size_t count = sizeof kAlarmSignals / sizeof kAlarmSignals[0];
    ASSERT_EQ(plugin_tables::kSignalCount, count);
    for (size_t i = 0; i < count; ++i) {
        // Compares the characters, not the pointers: the two tables hold their own strings.
        EXPECT_STREQ(plugin_tables::kSignals[i].id, kAlarmSignals[i].id);
        EXPECT_STREQ(plugin_tables::kSignals[i].text, kAlarmSignals[i].text);
    }
    EXPECT_EQ(plugin_tables::signal_text("000000000000"), nullptr);
}

// An English label names what the plug-in watches: the register, and the
// sense of its threshold. The texts cannot tell apart two signals on the
// same register and sense ("过高"/"超高"); the labels must.
TEST(PluginTables, SignalLabelsNameTheWatchedValueAndItsSense) {
    // Ties a field of the record, by its offset, to the words a label must begin with: a signal
    // that watches ua has to start with "phase A voltage".
    const struct {
        size_t field;
        const char* quantity;
    } quantities[] = {
        {offsetof(Kovrin_Data_t, ua), "phase A voltage"},
        {offsetof(Kovrin_Data_t, ub), "phase B voltage"},
        {offsetof(Kovrin_Data_t, uc), "phase C voltage"},
        {offsetof(Kovrin_Data_t, uab), "line voltage AB"},
        {offsetof(Kovrin_Data_t, ubc), "line voltage BC"},
        {offsetof(Kovrin_Data_t, uca), "line voltage CA"},
        {offsetof(Kovrin_Data_t, ia), "phase A overcurrent"},
        {offsetof(Kovrin_Data_t, ib), "phase B overcurrent"},
        {offsetof(Kovrin_Data_t, ic), "phase C overcurrent"},
    };
    std::set<std::string> labels;
    for (const AlarmSignal& s : kAlarmSignals) {
        SCOPED_TRACE(s.id);
        const char* label = plugin_tables::signal_label(s.id);
        // An ASSERT, because a std::string is built from the pointer next, which must not be null.
        ASSERT_NE(label, nullptr);
        const std::string l = label;
        EXPECT_TRUE(labels.insert(l).second) << "label twice: " << l;
        // A power failure label is checked for those words alone; the checks of quantity and sense
        // below do not apply to it.
        if (s.value == SignalValue::PowerFailure) {
            EXPECT_NE(l.find("power failure"), std::string::npos) << l;
            continue;
        }
        std::string quantity;
        for (const auto& q : quantities)
            if (q.field == s.field) quantity = q.quantity;
        // rfind from position 0 can match only at the start, so this is a test of the prefix.
        EXPECT_EQ(l.rfind(quantity, 0), 0u) << l << " watches " << quantity;
        // "overcurrent" implies the upper side without the word "high". A label with neither must
        // belong to a signal whose sense is not Above.
        const bool above =
            l.find("high") != std::string::npos || l.find("overcurrent") != std::string::npos;
        EXPECT_EQ(above, s.sense == Sense::Above) << l;
        // "超" (very) in the plug-in's text, or a second signal of that sense.
        const bool very = std::string(s.text).find("超") != std::string::npos;
        if (very) {
            EXPECT_NE(l.find("very"), std::string::npos) << l;
        }
    }
    EXPECT_EQ(plugin_tables::signal_label("000000000000"), nullptr);
}

// A signal's unit is that of the value the plug-in compares.
TEST(PluginTables, SignalUnitsAreThoseOfTheComparedValue) {
    // Anything not compared in amps is expected in volts, power failures included.
    for (const AlarmSignal& s : kAlarmSignals)
        EXPECT_STREQ(plugin_tables::signal_unit(s.id), s.value == SignalValue::Amps ? "A" : "V")
            << s.id;
    EXPECT_EQ(plugin_tables::signal_unit("000000000000"), nullptr);
}

// A record built through the plug-in's own type reads back field by field.
TEST(PluginTables, DecodedRecordReadsThePluginsValues) {
    Kovrin_Data_t r{};
    // More than 65535, so an id cut to 16 bits would not read back.
    r.device_id = 70000;
    r.ct[0] = 0x0001;  // 65536 + 2 = 65538
    r.ct[1] = 0x0002;
    r.ua = 23012;
    r.pa = -1234;
    r.ep_total[0] = 0xFFFF;  // high word first: -2
    r.ep_total[1] = 0xFFFE;
    r.update_time = ttime{2026, 12, 18, 7, 5, 9};
    // The record is passed on as the raw bytes of the struct, in the byte order of the machine.
    std::vector<unsigned char> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    const std::vector<std::string> fields = decode_record(bytes);
    const std::vector<std::string>& names = record_field_names();
    ASSERT_EQ(fields.size(), names.size());
    // Looks a field up by name, relying on the equal sizes asserted above. An unknown name gives
    // "?", which no check expects, so it fails instead of reading out of range.
    auto at = [&](const char* name) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return fields[i];
        return std::string("?");
    };
    EXPECT_EQ(at("device_id"), "70000");
    EXPECT_EQ(at("ct"), "65538");
    // Decoding does not scale: the register value comes out as it was stored.
    EXPECT_EQ(at("ua"), "23012");
    EXPECT_EQ(at("pa"), "-1234");
    EXPECT_EQ(at("ep_total"), "-2");
    EXPECT_EQ(at("update_time"), "2026-12-18 07:05:09");
    // A buffer of 112 bytes gives no fields at all, not the first few.
    EXPECT_TRUE(decode_record(std::vector<unsigned char>(112)).empty());
    EXPECT_EQ(plugin_tables::record_device_id(bytes), 70000u);
    // Three bytes are too few for an id, so the result is empty.
    EXPECT_FALSE(plugin_tables::record_device_id(std::vector<unsigned char>(3)));
}

// A write's body as the plug-in reads it: 16-bit words, the register first.
TEST(PluginTables, WriteBodiesDecodeToTheirRegisters) {
    using plugin_tables::kWriteMany;
    using plugin_tables::kWriteOne;
    // Lays the words out as they sit in memory, so the bodies have the byte order of the machine.
    const auto words = [](std::vector<uint16_t> w) {
        std::vector<unsigned char> b(w.size() * 2);
        std::memcpy(b.data(), w.data(), b.size());
        return b;
    };
    // A single write takes exactly one value, a multiple one 1 to 123, the Modbus limit for one
    // request: 124 words are the register and 123 values, and one more is refused. In the odd case
    // the bytes 1, 0 give register 1, the bytes 2, 0 give the value 2, and the lone 3 is dropped.
    const struct {
        const char* name;
        int code;
        std::vector<unsigned char> body;
        bool takes;
        int first;
        std::vector<uint16_t> values;
    } cases[] = {
        {"one register", kWriteOne, words({0x1000, 0x1234}), true, 0x1000, {0x1234}},
        {"one register, two values", kWriteOne, words({0x1000, 1, 2}), false, 0, {}},
        {"registers", kWriteMany, words({0x2000, 1, 2, 3}), true, 0x2000, {1, 2, 3}},
        {"registers, one value", kWriteMany, words({7, 9}), true, 7, {9}},
        {"registers, no value", kWriteMany, words({7}), false, 0, {}},
        {"registers, an odd last byte", kWriteMany, {1, 0, 2, 0, 3}, true, 1, {2}},
        {"registers, 123 values", kWriteMany, words(std::vector<uint16_t>(124, 5)), true, 5,
         std::vector<uint16_t>(123, 5)},
        {"registers, 124 values", kWriteMany, words(std::vector<uint16_t>(125, 5)), false, 0, {}},
        {"the value report", plugin_tables::kReportText, words({1, 2}), false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = plugin_tables::decode_write(c.code, c.body);
        ASSERT_EQ(w.has_value(), c.takes);
        // For a refused body the first and values of the case are mere fillers and are not
        // compared.
        if (!w) continue;
        EXPECT_EQ(w->first, c.first);
        EXPECT_EQ(w->values, c.values);
        // The way back: the number of values alone must lead to the same code again.
        EXPECT_EQ(plugin_tables::write_code(*w), c.code);
        // An odd body cannot come back whole: of its 5 bytes only 4 were decoded.
        if (c.body.size() % 2 == 0) {
            EXPECT_EQ(plugin_tables::write_body(*w), c.body);
        }
    }
}
}  // namespace
