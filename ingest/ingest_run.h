// `kovrin-ingest run`: the brokers' records into the store until SIGTERM
// or SIGINT; SIGHUP reads the configuration again (a faulty one is refused
// and the run goes on as it was).
#pragma once

#include <string>

namespace kovrin::ingest {

// The exit status: 0 after a stop, 1 when the configuration or the store
// cannot be used.
int run_ingest(const std::string& config_path);

}  // namespace kovrin::ingest
