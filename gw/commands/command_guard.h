// Runs a command body and turns its failures into a message on standard
// error and an exit status.
#pragma once

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/commands/options.h"
#include "gw/core/process/service_notify.h"

namespace kovrin::gw {

// "kovrin-gw CMD" from the first line of a command's usage.
inline std::string command_of(const char* usage) {
    std::string s(usage);
    const auto start = s.find("kovrin-gw");
    if (start == std::string::npos) return "kovrin-gw";
    const auto end = s.find_first_of(" \n", s.find(' ', start) + 1);
    return s.substr(start, end - start);
}

// The configuration's warnings on standard error, one line each.
inline void print_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings)
        log_line(stderr, LogPriority::Warning, "kovrin-gw: warning: " + w);
}

template <class Body>
int guarded(const char* usage, Body&& body) {
    try {
        return body();
    } catch (const DataReaderGone&) {
        return int(kExitOk);
    } catch (const UsageError& e) {
        const std::string cmd = command_of(usage);
        std::fprintf(stderr, "kovrin-gw: %s\nTry '%s --help'.\n", e.what(), cmd.c_str());
        return kExitUsage;
    } catch (const std::exception& e) {
        // A configuration's faults come one a line.
        const std::string what = e.what();
        for (size_t at = 0; at < what.size();) {
            const size_t end = std::min(what.find('\n', at), what.size());
            if (end > at)
                log_line(stderr, LogPriority::Error, "kovrin-gw: " + what.substr(at, end - at));
            at = end + 1;
        }
        return kExitFailed;
    }
}

}  // namespace kovrin::gw
