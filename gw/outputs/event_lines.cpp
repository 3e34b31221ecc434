/*
 * Prints events to a stream, one JSON object or one readable line each, flushed as it goes. The
 * first failed write puts its reason in failure_, which then holds back further lines and the
 * flush in finish().
 */
#include "gw/outputs/event_lines.h"

#include <cerrno>
#include <cstring>

#include "gw/core/events/event_text.h"
#include "gw/core/process/service_notify.h"

namespace kovrin::gw {

void EventLines::on_event(const Event& e) {
    // The outputs' own bookkeeping (the history's for the uplinks, the lines' for the history).
    if (bookkeeping(e.kind())) return;
    if (format_ == Json) return write(event_json(e));
    const auto* alarm = e.as<AlarmBody>();
    // A cleared alarm goes out at Info; only a raised one ranks with errors and warnings.
    const bool warn = e.is<ErrorBody>() || e.is<WarningBody>() || (alarm && alarm->raised);
    write(journal_line(out_, warn ? LogPriority::Warning : LogPriority::Info,
                       event_readable(e, names_)));
}

void EventLines::write(const std::string& line) {
    if (line.empty() || !failure_.empty()) return;
    if (std::fputs(line.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF ||
        std::fflush(out_) != 0)
        failed(errno);
}

void EventLines::failed(int err) {
    failure_ = std::string("cannot write events: ") + std::strerror(err);
    if (on_failure_) on_failure_(err);
}

void EventLines::finish() {
    if (failure_.empty() && std::fflush(out_) != 0) failed(errno);
}

}  // namespace kovrin::gw
