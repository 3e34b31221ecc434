/*
 * Turns the device's JSON value report into numbers held in table order, and formats numbers,
 * alarm signal values and update times as text for a reader. The constant table kRows ties this
 * together: a row's position is the index of its value in ReportNumbers::numbers, with NaN where
 * the report gave no number. Parsing tries a strict scanner first and passes whatever that refuses
 * to jsoncpp, so both paths have to agree on the text the scanner accepts. The table view parses
 * the report text itself instead of taking parsed numbers.
 */
#include "gw/core/plugin/report_values.h"

#include <json/json.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

namespace {
// Moving a row moves its number for every reader of ReportNumbers::numbers. A report_key has to
// equal the decoded key of the report byte for byte, in UTF-8. Rows with the same non-empty unit
// also have the same decimals, so signal_value_text can take them from the first row whose unit
// matches.
const std::vector<ReportValueRow> kRows = {
    {"PT", "pt", "voltage transformer ratio", "", 0, false},
    {"CT", "ct", "current transformer ratio", "", 0, false},
    {"A相电压", "ua_v", "phase A voltage", "V", 2, false},
    {"B相电压", "ub_v", "phase B voltage", "V", 2, false},
    {"C相电压", "uc_v", "phase C voltage", "V", 2, false},
    {"平均相电压", "u_avg_v", "mean phase voltage", "V", 2, false},
    {"AB线电压", "uab_v", "line voltage AB", "V", 2, false},
    {"BC线电压", "ubc_v", "line voltage BC", "V", 2, false},
    {"CA线电压", "uca_v", "line voltage CA", "V", 2, false},
    {"平均线电压", "ull_avg_v", "mean line voltage", "V", 2, false},
    {"A相电流", "ia_a", "phase A current", "A", 3, false},
    {"B相电流", "ib_a", "phase B current", "A", 3, false},
    {"C相电流", "ic_a", "phase C current", "A", 3, false},
    {"平均电流", "i_avg_a", "mean current", "A", 3, false},
    {"零线电流", "in_a", "neutral current", "A", 3, false},
    {"A相有功功率", "pa_kw", "phase A active power", "kW", 3, false},
    {"B相有功功率", "pb_kw", "phase B active power", "kW", 3, false},
    {"C相有功功率", "pc_kw", "phase C active power", "kW", 3, false},
    {"总有功功率", "p_total_kw", "total active power", "kW", 3, false},
    {"A相无功功率", "qa_kvar", "phase A reactive power", "kvar", 3, false},
    {"B相无功功率", "qb_kvar", "phase B reactive power", "kvar", 3, false},
    {"C相无功功率", "qc_kvar", "phase C reactive power", "kvar", 3, false},
    {"总无功功率", "q_total_kvar", "total reactive power", "kvar", 3, false},
    {"A相视在功率", "sa_kva", "phase A apparent power", "kVA", 3, false},
    {"B相视在功率", "sb_kva", "phase B apparent power", "kVA", 3, false},
    {"C相视在功率", "sc_kva", "phase C apparent power", "kVA", 3, false},
    {"总视在功率", "s_total_kva", "total apparent power", "kVA", 3, false},
    {"A相功率因数", "pfa", "phase A power factor", "", 3, false},
    {"B相功率因数", "pfb", "phase B power factor", "", 3, false},
    {"C相功率因数", "pfc", "phase C power factor", "", 3, false},
    {"总功率因数", "pf_total", "total power factor", "", 3, false},
    {"频率", "f_hz", "frequency", "Hz", 2, false},
    {"A相相角", "angle_a_deg", "phase A angle", "°", 1, false},
    {"B相相角", "angle_b_deg", "phase B angle", "°", 1, false},
    {"C相相角", "angle_c_deg", "phase C angle", "°", 1, false},
    {"A相正向有功电能", "epa_kwh", "phase A active energy", "kWh", 2, true},
    {"B相正向有功电能", "epb_kwh", "phase B active energy", "kWh", 2, true},
    {"C相正向有功电能", "epc_kwh", "phase C active energy", "kWh", 2, true},
    {"正向有功总电能", "ep_total_kwh", "total active energy", "kWh", 2, true},
    {"A相正向无功电能", "eqa_kvarh", "phase A reactive energy", "kvarh", 2, true},
    {"B相正向无功电能", "eqb_kvarh", "phase B reactive energy", "kvarh", 2, true},
    {"C相正向无功电能", "eqc_kvarh", "phase C reactive energy", "kvarh", 2, true},
    {"正向无功总电能", "eq_total_kvarh", "total reactive energy", "kvarh", 2, true},
    {"更新时间", "updated", "updated", "", 0, false},
};

// The members of a values line: a short name, one or three members shown
// together, the decimals; the unit is the members' own.
struct LinePart {
    const char* name;
    // Keys grouped in one part need a common unit, because values_line writes the unit once, after
    // the last number.
    std::vector<const char*> keys;
    int decimals;
};
const LinePart kLineParts[] = {
    {"U", {"ua_v", "ub_v", "uc_v"}, 1},
    {"I", {"ia_a", "ib_a", "ic_a"}, 1},
    {"P", {"p_total_kw"}, 2},
    {"PF", {"pf_total"}, 3},
    {"", {"f_hz"}, 2},
    {"E", {"ep_total_kwh"}, 1},
};

// An unknown key gives kRows.size(), which is no valid index. values_line catches it by comparing
// with the size of the numbers, and the same test covers an empty vector.
size_t row_index(const char* key) {
    for (size_t i = 0; i < kRows.size(); ++i)
        if (std::string(kRows[i].key) == key) return i;
    return kRows.size();
}

// The object test is needed because the callers look members up by name, which jsoncpp does not
// allow on an array or a plain number. The parser's error text is dropped; callers learn only that
// it failed.
bool parse_object(const std::string& text, Json::Value& doc) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &doc, &errors) && doc.isObject();
}

// Units and the quantity they measure.
const struct {
    const char* unit;
    const char* quantity;
} kQuantities[] = {
    {"V", "voltage"},          {"A", "current"},    {"kW", "power"},   {"kvar", "reactive_power"},
    {"kVA", "apparent_power"}, {"Hz", "frequency"}, {"kWh", "energy"}, {"kvarh", "reactive_energy"},
};
}  // namespace

const std::vector<ReportValueRow>& report_value_rows() { return kRows; }

// The unit decides first and the label only after it, so rewording a power factor label would
// change its class. The ratios, the angles and the update time match neither and get an empty
// string.
const char* quantity_class(const ReportValueRow& row) {
    for (const auto& q : kQuantities)
        if (std::string(row.unit) == q.unit) return q.quantity;
    // Power factors have no unit; their label names them.
    if (std::string(row.label).find("power factor") != std::string::npos) return "power_factor";
    return "";
}

// The pointer leads into the constant table, so callers may keep it and must not free it.
const ReportValueRow* report_value_row(const std::string& key) {
    for (const auto& r : kRows)
        if (key == r.key) return &r;
    return nullptr;
}

namespace {
// A member's value as the compact report writes it: a number (its text)
// or a string (decoded).
struct Member {
    bool number = false;
    std::string text;
};

// Four hex digits reach at most 0xffff, so three bytes are enough. For example 0xb0, the degree
// sign, takes the middle branch: 0xc0 | 2 gives 0xc2 and 0x80 | 0x30 gives 0xb0.
void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// A JSON string from `p` (at its opening quote), decoded into `out`: plain
// characters, the short escapes and \u escapes outside the surrogates (the
// writer spells every character beyond ASCII so); false for anything else.
bool json_string(const char*& p, const char* end, std::string& out) {
    out.clear();
    if (p == end || *p != '"') return false;
    for (++p; p != end; ++p) {
        // Read as unsigned, since bytes of raw UTF-8 from 0x80 up would be negative in a signed
        // char and be refused below as control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++p == end) return false;
        switch (*p) {
            case '"':
            case '\\':
            case '/':
                out += *p;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                // p stands on the 'u', so five characters are the letter and its four digits.
                // Without this test from_chars could read past the end.
                if (end - p < 5) return false;
                unsigned cp = 0;
                const auto r = std::from_chars(p + 1, p + 5, cp, 16);
                // from_chars stops quietly at the first character that is no hex digit, so the end
                // pointer must be checked too: "00g1" would otherwise pass as 0.
                if (r.ec != std::errc() || r.ptr != p + 5) return false;
                if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff)) return false;
                put_utf8(out, cp);
                // Stops on the last hex digit; the loop's own ++p then steps past it.
                p += 4;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// A JSON number from `p`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(const char*& p, const char* end, bool& integer) {
    const char* q = p;
    const auto digits = [&q, end] {
        const char* from = q;
        while (q != end && *q >= '0' && *q <= '9') ++q;
        return q != from;
    };
    if (q != end && *q == '-') ++q;
    if (q == end) return false;
    if (*q == '0')
        ++q;
    else if (!digits())
        return false;
    integer = true;
    if (q != end && *q == '.') {
        ++q;
        integer = false;
        if (!digits()) return false;
    }
    if (q != end && (*q == 'e' || *q == 'E')) {
        ++q;
        integer = false;
        if (q != end && (*q == '+' || *q == '-')) ++q;
        if (!digits()) return false;
    }
    p = q;
    return true;
}

// The value of a number as jsoncpp gives it: an integer as such, converted
// to double; anything else read as a double. False when out of range.
bool number_value(const char* at, size_t size, double& v) {
    const char* end = at + size;
    // Up to 19 characters can hold any positive int64_t. A 19-digit value beyond its range, such
    // as 9999999999999999999, makes from_chars fail and falls through to the double below.
    if (size < 20 && std::memchr(at, '.', size) == nullptr &&
        std::memchr(at, 'e', size) == nullptr && std::memchr(at, 'E', size) == nullptr) {
        int64_t n = 0;
        const auto r = std::from_chars(at, end, n);
        if (r.ec == std::errc() && r.ptr == end) {
            v = static_cast<double>(n);
            return true;
        }
    }
    // A value too large for a double, such as 1e999, fails here, which makes parse_compact give up
    // and leaves the decision to jsoncpp.
    const auto r = std::from_chars(at, end, v);
    return r.ec == std::errc() && r.ptr == end;
}

// The line feed the writer ends its text with, or other white space.
bool trailing_space(const char* p, const char* end) {
    for (; p != end; ++p)
        if (*p != '\n' && *p != ' ' && *p != '\r' && *p != '\t') return false;
    return true;
}

// The members of a compact report (no white space, numbers and plain
// strings only), by row; false when the text is anything else, which the
// full parser then reads.
bool scan_compact(const std::string& text, std::vector<Member>& members, std::vector<int>& row) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (p == end || *p++ != '{') return false;
    if (p != end && *p == '}') return trailing_space(p + 1, end);
    std::string key;
    for (;;) {
        if (!json_string(p, end, key) || p == end || *p++ != ':') return false;
        // This reference is good only until the next emplace_back, which may move the members;
        // that is why `row` keeps indexes and not pointers.
        Member& m = members.emplace_back();
        if (p != end && *p == '"') {
            if (!json_string(p, end, m.text)) return false;
        } else {
            // Nested values, true, false and null end up here as well and fail as numbers, which
            // sends the whole text to the full parser.
            const char* from = p;
            bool integer = false;
            if (!json_number(p, end, integer)) return false;
            m.text.assign(from, p);
            m.number = true;
        }
        for (size_t i = 0; i < kRows.size(); ++i)
            if (key == kRows[i].report_key)  // the last of a repeated key holds
                row[i] = static_cast<int>(members.size() - 1);
        if (p == end) return false;
        if (*p == '}') return trailing_space(p + 1, end);
        if (*p++ != ',') return false;
    }
}

// Builds its result in local variables and moves it into `out` at the very end, so a refusal
// halfway leaves `out` as it was.
bool parse_compact(const std::string& report_text, ReportNumbers& out) {
    std::vector<Member> members;
    members.reserve(kRows.size());
    std::vector<int> row(kRows.size(), -1);
    if (!scan_compact(report_text, members, row)) return false;
    std::vector<double> numbers(kRows.size(), std::nan(""));
    std::string updated;
    for (size_t i = 0; i < kRows.size(); ++i) {
        // A row the report lacks keeps its NaN.
        if (row[i] < 0) continue;
        const Member& m = members[static_cast<size_t>(row[i])];
        // Any string value counts as the update time, whichever row it belongs to; with several,
        // the last in table order stays. parse_report_full follows the same rule, and the two must
        // be changed together.
        if (!m.number)
            updated = m.text;
        else if (!number_value(m.text.data(), m.text.size(), numbers[i]))
            return false;
    }
    out.numbers = std::move(numbers);
    out.updated = std::move(updated);
    return true;
}
}  // namespace

bool parse_report(const std::string& report_text, ReportNumbers& out) {
    // The plug-in's compact text is read directly; anything else by jsoncpp.
    if (parse_compact(report_text, out)) return true;
    return parse_report_full(report_text, out);
}

// `out` is left alone when the text is no JSON object; otherwise it is reset first, so no value of
// an earlier report survives.
bool parse_report_full(const std::string& report_text, ReportNumbers& out) {
    Json::Value doc;
    if (!parse_object(report_text, doc)) return false;
    out.numbers.assign(kRows.size(), std::nan(""));
    out.updated.clear();
    for (size_t i = 0; i < kRows.size(); ++i) {
        // Looking up a missing member gives a null value, which is neither number nor string, so
        // that row stays NaN.
        const Json::Value& v = doc[kRows[i].report_key];
        if (v.isNumeric())
            out.numbers[i] = v.asDouble();
        else if (v.isString())
            out.updated = v.asString();
    }
    return true;
}

std::string values_line(const ReportNumbers& values) {
    std::string out;
    for (const LinePart& part : kLineParts) {
        std::string text = part.name;
        const char* unit = "";
        for (size_t k = 0; k < part.keys.size(); ++k) {
            const size_t i = row_index(part.keys[k]);
            // One missing phase drops the whole part, so a reader never sees two numbers where
            // three are expected.
            if (i >= values.numbers.size() || std::isnan(values.numbers[i])) {
                text.clear();
                break;
            }
            char num[48];
            std::snprintf(num, sizeof num, "%.*f", part.decimals, values.numbers[i]);
            // The first number follows the name after a space and later ones after a slash: "U",
            // "U 230.6", "U 230.6/232.0". The frequency has no name, so its text starts with the
            // number itself.
            text += std::string(k ? "/" : text.empty() ? "" : " ") + num;
            unit = kRows[i].unit;
        }
        if (text.empty()) continue;
        if (*unit) text += std::string(" ") + unit;
        out += (out.empty() ? "" : "  ") + text;
    }
    return out;
}

std::string signal_value_text(const std::string& signal_id, const std::string& value) {
    const char* unit = plugin_tables::signal_unit(signal_id.c_str());
    double v = 0;
    const char* end = value.data() + value.size();
    const auto [at, err] = std::from_chars(value.data(), end, v);
    // The whole text has to be one finite number: "12abc" stops short of the end, and "inf" or
    // "nan" would parse but are returned unchanged.
    if (!unit || value.empty() || err != std::errc() || at != end || !std::isfinite(v))
        return value;
    // Stands when no row has the signal's unit.
    int decimals = 2;
    for (const ReportValueRow& r : kRows)
        if (std::strcmp(r.unit, unit) == 0) {
            decimals = r.decimals;
            break;
        }
    char out[64];
    std::snprintf(out, sizeof out, "%.*f %s", decimals, v, unit);
    return out;
}

std::string signal_name(const std::string& signal_id) {
    const char* label = plugin_tables::signal_label(signal_id.c_str());
    std::string name = label ? label : "";
    // Only a plain ASCII letter is changed, so a label starting with a multi-byte character keeps
    // its bytes intact.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::string signal_readable(const std::string& signal_id, const std::string& text) {
    const std::string name = signal_name(signal_id);
    if (name.empty()) return text;
    return name + " (" + text + ")";
}

std::string padded_update_time(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
    // %n stores how many characters were read and is not counted in the 6; comparing it with the
    // length refuses trailing text. The range limits keep each field within its padded width.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 ||
        static_cast<size_t>(used) != text.size() || y < 0 || y > 9999 || mo < 0 || mo > 99 ||
        d < 0 || d > 99 || h < 0 || h > 99 || mi < 0 || mi > 99 || sec < 0 || sec > 99)
        return text;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, sec);
    return out;
}

std::string report_table(const std::string& report_text) {
    Json::Value doc;
    if (!parse_object(report_text, doc)) return "  (no values reported yet)\n";
    std::string out;
    char line[256];
    for (const ReportValueRow& r : kRows) {
        const Json::Value& v = doc[r.report_key];
        // Members the report lacks are left out of the table instead of being shown as zero.
        if (v.isNull()) continue;
        std::string value;
        if (v.isString()) {
            value = padded_update_time(v.asString());
        } else if (v.type() == Json::intValue || v.type() == Json::uintValue) {
            value = std::to_string(v.asInt64());  // the ratios; 0.0 is a reading
        } else {
            char num[64];
            std::snprintf(num, sizeof num, "%.*f", r.decimals, v.asDouble());
            value = num;
        }
        // Pad the unit by columns, not bytes (the degree sign takes two bytes).
        int unit_bytes = 0, unit_columns = 0;
        // Bytes of the form 10xxxxxx continue a character and take no column. The degree sign has
        // 2 bytes and 1 column, so its width becomes 6 + 2 - 1 = 7 bytes, which shows as 6 columns
        // like the others.
        for (const char* c = r.unit; *c; ++c, ++unit_bytes)
            if ((*c & 0xC0) != 0x80) ++unit_columns;
        std::snprintf(line, sizeof line, "  %-26s %14s %-*s %s\n", r.label, value.c_str(),
                      6 + unit_bytes - unit_columns, r.unit, r.report_key);
        out += line;
    }
    return out;
}

}  // namespace kovrin::gw
