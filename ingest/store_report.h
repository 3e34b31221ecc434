// What `gaps` and `status` print: read from the store.
#pragma once

#include <string>

#include "ingest/pg.h"

namespace kovrin::ingest {

// Per meter: what it holds, then each open and lost range, one a line.
std::string gaps_text(Pg& db, const std::string& gateway);
// Per gateway: meters, newest record, records per second over the last
// minute, records, duplicates, rejected, open gaps.
std::string status_text(Pg& db);

}  // namespace kovrin::ingest
