// Names that end up in topics, client ids, metric labels and messages.
#pragma once

#include <cstddef>
#include <string>

namespace kovrin::gw {

// The longest gateway id, client id or topic level accepted.
constexpr size_t kMaxNameLength = 64;

// `text` in double quotes, every control character as \u00XX and '"', '\\'
// escaped (a NUL no longer ends the message it is shown in).
std::string escaped(const std::string& text);

// Why `text` cannot be a name of at most `max` printable ASCII characters
// ("" when it can). With `one_level`, '/', '+' and '#' are refused too.
std::string name_fault(const std::string& text, size_t max, bool one_level);

}  // namespace kovrin::gw
