/*
 * Ties event kinds to the body types that carry them, finds the tally inside whatever body an
 * event holds, and names kinds and meter states. The compile-time checks guard the cast in
 * Event::kind() and the bit mask in OutputOptions. The names and states come from constant tables
 * scanned in order, with a fallback for a miss.
 */
#include "gw/core/events/event.h"

#include <type_traits>
#include <utility>

namespace kovrin::gw {

namespace {
template <size_t... I>
constexpr bool kinds_follow_bodies(std::index_sequence<I...>) {
    // Compares each alternative's own kind with its index. Event::kind() casts the index straight
    // to EventKind, so a body inserted in the wrong place would otherwise mislabel events.
    return ((std::variant_alternative_t<I, EventBody>::kind == static_cast<EventKind>(I)) && ...);
}
static_assert(kinds_follow_bodies(std::make_index_sequence<std::variant_size_v<EventBody>>()),
              "EventKind lists the kinds in the order of EventBody's alternatives");
// wants() shifts the 32-bit mask by the kind's number; a 33rd kind would need a shift by 32, which
// is undefined.
static_assert(std::variant_size_v<EventBody> <= 32, "OutputOptions::kinds has a bit per kind");

// Chosen when Body has no member named tally; the specialization below wins when the expression
// compiles. A new body type gets its tally found just by having that member.
template <class Body, class = void>
struct HasTally : std::false_type {};
template <class Body>
struct HasTally<Body, std::void_t<decltype(std::declval<Body&>().tally)>> : std::true_type {};

// Serves both the const and the non-const Event::tally(): the constness of V decides that of the
// pointer. It points into the event's body, so it must not be used after the event is gone or its
// body replaced.
template <class V>
auto* tally_of(V& body) {
    using Tally = std::conditional_t<std::is_const_v<V>, const MeterTally, MeterTally>;
    // std::visit needs one return type for every alternative, hence the spelled-out Tally* that
    // nullptr converts to.
    return std::visit(
        [](auto& b) -> Tally* {
            if constexpr (HasTally<std::decay_t<decltype(b)>>::value)
                return &b.tally;
            else
                return nullptr;
        },
        body);
}
}  // namespace

const MeterTally* Event::tally() const { return tally_of(body); }
MeterTally* Event::tally() { return tally_of(body); }

namespace {
struct KindName {
    EventKind kind;
    const char* name;
    bool bookkeeping;  // between outputs: no line of standard output shows it
};
// A kind left out of this table still compiles: it is named "event" and does not count as
// bookkeeping.
const KindName kNames[] = {
    {EventKind::Record, "record", false},       {EventKind::History, "history", false},
    {EventKind::Threshold, "threshold", false}, {EventKind::Alarm, "alarm", false},
    {EventKind::Report, "report", false},       {EventKind::Values, "values", false},
    {EventKind::Status, "status", false},       {EventKind::Error, "error", false},
    {EventKind::Loaded, "loaded", false},       {EventKind::Counters, "counters", false},
    {EventKind::Trace, "trace", false},         {EventKind::Uplink, "mqtt", false},
    {EventKind::Warning, "warning", false},     {EventKind::Stored, "stored", true},
    {EventKind::Round, "round", true},
};
}  // namespace

const char* event_name(EventKind kind) {
    for (const auto& k : kNames)
        if (k.kind == kind) return k.name;
    return "event";
}

bool bookkeeping(EventKind kind) {
    for (const auto& k : kNames)
        if (k.kind == kind) return k.bookkeeping;
    return false;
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
    // An unknown text passes through unchanged, so the plug-in's own wording still reaches the
    // reader.
    return s ? s->meaning : status;
}

std::string meter_state(const std::string& status, bool reloaded) {
    const StatusName* s = find_status(status);
    if (!s) return "unknown";
    // The reload mark overrides "fresh" alone; stale and not-ready meters keep their state after a
    // reload.
    if (reloaded && std::string(s->state) == "fresh") return "reloaded";
    return s->state;
}

}  // namespace kovrin::gw
