/*
 * Maps event kinds to the names used in output, and Get_Value's status texts to a readable meaning
 * and a runner state. Each lookup scans a small constant table and falls back to a fixed or
 * passed-through string on a miss.
 */
#include "gw/core/event.h"

namespace {
struct KindName {
    EventKind kind;
    const char* name;
};
// The compiler does not check this table against EventKind: a kind left out here comes out as
// "event".
const KindName kNames[] = {
    {EventKind::Record, "record"},       {EventKind::History, "history"},
    {EventKind::Threshold, "threshold"}, {EventKind::Alarm, "alarm"},
    {EventKind::Report, "report"},       {EventKind::Values, "values"},
    {EventKind::Status, "status"},       {EventKind::Error, "error"},
    {EventKind::Loaded, "loaded"},       {EventKind::Counters, "counters"},
    {EventKind::Trace, "trace"},         {EventKind::Uplink, "mqtt"},
    {EventKind::Warning, "warning"},     {EventKind::Stored, "stored"},
};
}  // namespace

const char* event_name(EventKind kind) {
    for (const auto& k : kNames)
        if (k.kind == kind) return k.name;
    return "event";
}

namespace {
struct StatusName {
    const char* status;  // Get_Value's text
    const char* meaning;
    const char* state;
};
const StatusName kStatuses[] = {
    {"数据未就绪", "not ready", "not_ready"},
    {"数据已超时", "stale", "stale"},
    {"不支持变量", "fresh", "fresh"},
};
const StatusName* find_status(const std::string& status) {
    for (const auto& s : kStatuses)
        if (status == s.status) return &s;
    return nullptr;
}
}  // namespace

std::string status_meaning(const std::string& status) {
    const StatusName* s = find_status(status);
    // An unknown text is handed back unchanged, while meter_state answers "unknown" for it.
    return s ? s->meaning : status;
}

std::string meter_state(const std::string& status, bool reloaded) {
    const StatusName* s = find_status(status);
    if (!s) return "unknown";
    // Only "fresh" gives way to "reloaded"; a reloaded meter whose status is stale or not ready
    // keeps that state.
    if (reloaded && std::string(s->state) == "fresh") return "reloaded";
    return s->state;
}
