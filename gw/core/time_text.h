// Times as people write them on a command line and as the history shows
// them: ISO 8601, local time with its offset.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// "2026-12-18T15:11:22+01:00": local time to the second, with its offset;
// with `millis` from 0 to 999, "2026-12-18T15:11:22.042+01:00".
std::string iso_seconds(std::time_t t, int millis = -1);

// Seconds since 1970 of "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" or the same
// with a "T", each optionally followed by "Z" or an offset (+HH:MM, +HHMM);
// without an offset the time is local. Nothing when it is none of these.
std::optional<int64_t> parse_time_text(const std::string& text);
