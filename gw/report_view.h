// The value report as a table for a person: English name, value with its
// unit, and the report's own key.
#pragma once

#include <string>

// The table of a code-801 report text; a short note when it holds no values.
std::string report_table(const std::string& report_text);
