// `history --demand`: each meter's demand per quarter hour as CSV, the
// month's highest marked.
#pragma once

#include <cstdio>
#include <string>

#include "gw/store/history_store.h"

namespace kovrin::gw {

// Quarters from `since_s` (INT64_MIN: the start of this local month) to
// `until_s` (INT64_MAX: now); `device` < 0: every meter. The plug-in at
// `plugin_path` is loaded only for records stored without their values.
void print_demand(FILE* out, const HistoryStore& store, int device, int64_t since_s,
                  int64_t until_s, const std::string& plugin_path);

}  // namespace kovrin::gw
