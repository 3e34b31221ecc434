// The value report's 44 members as the runner shows and publishes them: the
// report's own key, a stable ASCII key, an English label, the unit and the
// decimals to show. The numbers always come from the plug-in's report.
#pragma once

#include <string>
#include <vector>

#include "gw/core/events/event.h"

namespace kovrin::gw {

struct ReportValueRow {
    const char* report_key;  // the member's name in the code-801 report
    const char* key;         // ASCII key of events, topics and columns
    const char* label;
    const char* unit;
    int decimals;
    // A quantity that only grows (energies): a counter, not a gauge.
    bool total;
};

// Every member, in report order.
const std::vector<ReportValueRow>& report_value_rows();
// The row whose ASCII key is `key`; nullptr if none.
const ReportValueRow* report_value_row(const std::string& key);

// The kind of quantity a row holds, as dashboards name it ("voltage",
// "energy", ...); empty when it has none. Derived from the row's unit.
const char* quantity_class(const ReportValueRow& row);

// The numbers of a code-801 text; false when it is not a report object.
bool parse_report(const std::string& report_text, ReportNumbers& out);
// The same through the general JSON parser alone.
bool parse_report_full(const std::string& report_text, ReportNumbers& out);

// The main values on one line with their units, e.g.
// "U 230.6/232.0/232.8 V  I 43.3/48.4/29.4 A  P 26.88 kW  PF 0.954  50.01 Hz".
std::string values_line(const ReportNumbers& values);

// The report's update time ("2026-12-18 7:5:9", unpadded) as a person reads
// it: "2026-12-18 07:05:09". A text of another form is returned as it is.
std::string padded_update_time(const std::string& text);

// An alarm signal's value text (the plug-in's, e.g. "220.300003") as a
// person reads it: rounded to the decimals of its unit, with the unit
// ("220.30 V"). A text that is not a number is returned as it is.
std::string signal_value_text(const std::string& signal_id, const std::string& value);
// The signal's English label as a name, its first letter a capital
// ("Phase A voltage high"); empty for an unknown signal.
std::string signal_name(const std::string& signal_id);
// The signal's English label with the plug-in's text beside it:
// "Phase A voltage high (001#低压配电屏A相电压过高)"; the text alone for an
// unknown signal.
std::string signal_readable(const std::string& signal_id, const std::string& text);

// The report as a table for a person: label, value with its unit, report key.
std::string report_table(const std::string& report_text);

}  // namespace kovrin::gw
