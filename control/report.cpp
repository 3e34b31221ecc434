/*
 * Turns the latest record into a JSON object and hands it out as text or by address. Both requests
 * first call refresh_report under report_mutex, which rebuilds the object only when last_update
 * has changed. The text is cached in report_json until the next rebuild, or until the address has
 * been given out; from then on it is written afresh for each request.
 */
#include <cstring>
#include <locale>
#include <sstream>

#include "control/json_compat.h"
#include "control/report_table.h"
#include "meter/kovrin.h"

namespace {
// The offset is in bytes; copying avoids reading the record through a pointer of another type.
uint16_t word(const Kovrin_Data_t& r, size_t offset) {
    uint16_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&r) + offset, sizeof w);
    return w;
}

int32_t pair(const Kovrin_Data_t& r, size_t offset) {
    return reg32(word(r, offset), word(r, offset + 2));
}

// Reads the word as two's complement: 65436 becomes -100.
float as_signed(uint16_t w) { return static_cast<float>(static_cast<int16_t>(w)); }

std::string stamp_text(const ttime& t) {
    std::ostringstream s;
    // The classic locale keeps a global one from grouping the year's digits. Fields are not
    // padded, as in 2026-9-5 7:3:0.
    s.imbue(std::locale::classic());
    s << t.year << '-' << unsigned(t.month) << '-' << unsigned(t.day) << ' ' << unsigned(t.hour)
      << ':' << unsigned(t.minute) << ':' << unsigned(t.second);
    return s.str();
}

Json::Value member_value(const Kovrin_Data_t& r, const ReportMember& m, float ct) {
    switch (m.kind) {
        case ReportValue::Ratio:
        case ReportValue::CtRatio:
            // Whole-number division: 600000 gives 60, and a remainder is dropped.
            return Json::Value(pair(r, m.offset) / 10000);
        case ReportValue::Volts:
        case ReportValue::Hertz:
            return Json::Value(static_cast<double>(static_cast<float>(word(r, m.offset)) / 100.0f));
        case ReportValue::Scaled:
            // With ct 60, a word of 5000 gives 5000 / 16.67, about 300. A ct of 0 makes the
            // divisor infinite and the value 0.
            return Json::Value(
                static_cast<double>(static_cast<float>(word(r, m.offset)) / (1000.0f / ct)));
        case ReportValue::Power:
            return Json::Value(static_cast<double>(as_signed(word(r, m.offset)) / (1000.0f / ct)));
        case ReportValue::Factor:
            return Json::Value(static_cast<double>(as_signed(word(r, m.offset)) / 1000.0f));
        case ReportValue::Degrees:
            return Json::Value(static_cast<double>(static_cast<float>(word(r, m.offset)) / 10.0f));
        case ReportValue::NoField:
            return Json::Value(0.0);
        case ReportValue::Energy:
            return Json::Value(
                static_cast<double>((static_cast<float>(pair(r, m.offset)) / 10000.0f) * ct));
        case ReportValue::Stamp: {
            ttime t;
            std::memcpy(&t, reinterpret_cast<const unsigned char*>(&r) + m.offset, sizeof t);
            return Json::Value(stamp_text(t));
        }
    }
    return Json::Value();
}
}  // namespace

// Caller holds report_mutex. A rebuild drops the text written from the old
// report.
void Kovrin::refresh_report() {
    if (last_update == report_stamp) return;
    std::string().swap(report_json);
    report_stamp = last_update;
    // Stays 0 until the CtRatio member is reached, so the table must list that member before those
    // scaled by ct.
    float ct = 0.0f;
    for (const ReportMember& m : kReportMembers) {
        report[m.key] = member_value(record, m, ct);
        if (m.kind == ReportValue::CtRatio) ct = report[m.key].asFloat();
    }
}

int Kovrin::report_text(void* out, int out_len, int& out_used) {
    std::lock_guard<std::mutex> lock(report_mutex);
    refresh_report();
    std::string fresh;
    const std::string* text = &report_json;
    if (report_shared) {
        fresh = Json::FastWriter().write(report);
        text = &fresh;
    } else if (report_json.empty()) {
        fresh = Json::FastWriter().write(report);
        // Reserving the exact size first avoids spare capacity in the text kept between cycles.
        report_json.reserve(fresh.size());
        report_json.append(fresh);
    }
    // Set before the size check, so a caller whose buffer is too small gets -1 and the size
    // needed. No terminating zero is added.
    out_used = static_cast<int>(text->size());
    if (out_len < 0 || static_cast<size_t>(out_len) < text->size()) return -1;
    std::memcpy(out, text->data(), text->size());
    return 0;
}

// The address is written at its full width: 4 bytes on the gateway.
int Kovrin::report_address(void* out, int out_len, int& out_used) {
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        refresh_report();
        // Nothing here clears this again, so the cached text is released for good.
        report_shared = true;
        std::string().swap(report_json);
    }
    const Json::Value* address = &report;
    out_used = static_cast<int>(sizeof address);
    if (out_len < static_cast<int>(sizeof address)) return -1;
    std::memcpy(out, &address, sizeof address);
    return 0;
}
