// Runs a command body and turns its failures into a message on standard
// error and an exit status.
#pragma once

#include <cstdio>
#include <exception>

#include "gw/commands/commands.h"
#include "gw/commands/options.h"
#include "gw/core/service_notify.h"

template <class Body>
int guarded(const char* usage, Body&& body) {
    try {
        return body();
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kovrin-gw: %s\n\n%s", e.what(), usage);
        return kExitUsage;
    } catch (const std::exception& e) {
        log_line(stderr, LogPriority::Error, std::string("kovrin-gw: ") + e.what());
        return kExitFailed;
    }
}
