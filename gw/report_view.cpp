/*
 * Renders a JSON report as a plain text table for people to read. The report is parsed once, then
 * the fixed row table is walked: it decides the order, label, unit and decimals, and the report
 * only supplies the values. Members of the report without a row are not printed, and rows without
 * a value are skipped.
 */
#include "gw/report_view.h"

#include <json/json.h>

#include <cstdio>
#include <memory>

namespace {
struct Row {
    const char* key;
    const char* label;
    const char* unit;
    int decimals;
};

// Each key must match the report's member name byte for byte, in UTF-8; a mismatch raises no
// error, the row just disappears from the table.
const Row kRows[] = {
    {"PT", "voltage transformer ratio", "", 0},
    {"CT", "current transformer ratio", "", 0},
    {"A相电压", "phase A voltage", "V", 2},
    {"B相电压", "phase B voltage", "V", 2},
    {"C相电压", "phase C voltage", "V", 2},
    {"平均相电压", "mean phase voltage", "V", 2},
    {"AB线电压", "line voltage AB", "V", 2},
    {"BC线电压", "line voltage BC", "V", 2},
    {"CA线电压", "line voltage CA", "V", 2},
    {"平均线电压", "mean line voltage", "V", 2},
    {"A相电流", "phase A current", "A", 3},
    {"B相电流", "phase B current", "A", 3},
    {"C相电流", "phase C current", "A", 3},
    {"平均电流", "mean current", "A", 3},
    {"零线电流", "neutral current", "A", 3},
    {"A相有功功率", "phase A active power", "kW", 3},
    {"B相有功功率", "phase B active power", "kW", 3},
    {"C相有功功率", "phase C active power", "kW", 3},
    {"总有功功率", "total active power", "kW", 3},
    {"A相无功功率", "phase A reactive power", "kvar", 3},
    {"B相无功功率", "phase B reactive power", "kvar", 3},
    {"C相无功功率", "phase C reactive power", "kvar", 3},
    {"总无功功率", "total reactive power", "kvar", 3},
    {"A相视在功率", "phase A apparent power", "kVA", 3},
    {"B相视在功率", "phase B apparent power", "kVA", 3},
    {"C相视在功率", "phase C apparent power", "kVA", 3},
    {"总视在功率", "total apparent power", "kVA", 3},
    {"A相功率因数", "phase A power factor", "", 3},
    {"B相功率因数", "phase B power factor", "", 3},
    {"C相功率因数", "phase C power factor", "", 3},
    {"总功率因数", "total power factor", "", 3},
    {"频率", "frequency", "Hz", 2},
    {"A相相角", "phase A angle", "°", 1},
    {"B相相角", "phase B angle", "°", 1},
    {"C相相角", "phase C angle", "°", 1},
    {"A相正向有功电能", "phase A active energy", "kWh", 2},
    {"B相正向有功电能", "phase B active energy", "kWh", 2},
    {"C相正向有功电能", "phase C active energy", "kWh", 2},
    {"正向有功总电能", "total active energy", "kWh", 2},
    {"A相正向无功电能", "phase A reactive energy", "kvarh", 2},
    {"B相正向无功电能", "phase B reactive energy", "kvarh", 2},
    {"C相正向无功电能", "phase C reactive energy", "kvarh", 2},
    {"正向无功总电能", "total reactive energy", "kvarh", 2},
    {"更新时间", "updated", "", 0},
};
}  // namespace

std::string report_table(const std::string& report_text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    std::string errors;
    // Empty text, broken JSON and valid JSON that is not an object all end in the same placeholder
    // line. The object test must come before the lookups by key, which JsonCpp allows only on
    // objects or null.
    if (!reader->parse(report_text.data(), report_text.data() + report_text.size(), &doc,
                       &errors) ||
        !doc.isObject())
        return "  (no values reported yet)\n";
    std::string out;
    char line[256];
    for (const Row& r : kRows) {
        const Json::Value& v = doc[r.key];
        // A missing member and an explicit null both read as null here.
        if (v.isNull()) continue;
        std::string value;
        // Strings are printed unchanged. JsonCpp also counts a real number without a fraction as
        // integral, so 230.0 appears as "230"; only the remaining numbers use the row's decimals,
        // 49.987 with two giving "49.99".
        if (v.isString()) {
            value = v.asString();
        } else if (v.isIntegral()) {
            value = std::to_string(v.asInt64());
        } else {
            char num[64];
            std::snprintf(num, sizeof num, "%.*f", r.decimals, v.asDouble());
            value = num;
        }
        // Pad the unit by columns, not bytes (the degree sign takes two bytes).
        int unit_bytes = 0, unit_columns = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and take no column of their own,
        // so only the others are counted as columns.
        for (const char* c = r.unit; *c; ++c, ++unit_bytes)
            if ((*c & 0xC0) != 0x80) ++unit_columns;
        // printf counts field widths in bytes, so the surplus bytes are added to the width: "°"
        // has 2 bytes and 1 column, giving 6 + 2 - 1 = 7 bytes, which fill 6 columns. The key
        // comes last, where its own width cannot push another column out of line.
        std::snprintf(line, sizeof line, "  %-26s %14s %-*s %s\n", r.label, value.c_str(),
                      6 + unit_bytes - unit_columns, r.unit, r.key);
        out += line;
    }
    return out;
}
