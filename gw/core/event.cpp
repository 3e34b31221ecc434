#include "gw/core/event.h"

namespace {
struct KindName {
    EventKind kind;
    const char* name;
};
const KindName kNames[] = {
    {EventKind::Record, "record"},       {EventKind::History, "history"},
    {EventKind::Threshold, "threshold"}, {EventKind::Alarm, "alarm"},
    {EventKind::Report, "report"},       {EventKind::Values, "values"},
    {EventKind::Status, "status"},       {EventKind::Error, "error"},
    {EventKind::Loaded, "loaded"},       {EventKind::Counters, "counters"},
    {EventKind::Uplink, "mqtt"},
};
}  // namespace

const char* event_name(EventKind kind) {
    for (const auto& k : kNames)
        if (k.kind == kind) return k.name;
    return "event";
}

std::string status_meaning(const std::string& status) {
    if (status == "数据未就绪") return "not ready";
    if (status == "数据已超时") return "stale";
    if (status == "不支持变量") return "fresh";
    return status;
}
