// Events on a stream: one JSON object per line (`"event"` first), or
// readable lines for a person.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gw/core/events/event.h"
#include "gw/core/events/event_text.h"

namespace kovrin::gw {

class EventLines : public Output {
public:
    enum Format { Json, Readable };
    // Readable lines name the meters by `names` where they have one.
    EventLines(FILE* out, Format format, MeterNames names = {})
        : out_(out), format_(format), names_(std::move(names)) {}

    // What the bus is told when it adds these lines.
    static OutputOptions options() {
        return OutputOptions("stdout").leaving_out(EventKind::Stored).leaving_out(EventKind::Round);
    }
    void write(const std::vector<Event>& batch) override {
        for (const Event& e : batch) on_event(e);
    }
    void on_event(const Event& e);
    void finish() override;
    std::string failure() const override { return failure_; }
    // Called once, with errno, when a write fails.
    void on_failure(std::function<void(int)> fn) { on_failure_ = std::move(fn); }
    // Failed from the start: nothing written would arrive.
    void set_failure(const std::string& why) { failure_ = why; }

private:
    void write(const std::string& line);
    void failed(int err);

    FILE* out_;
    Format format_;
    MeterNames names_;
    std::string failure_;
    std::function<void(int)> on_failure_;
};

}  // namespace kovrin::gw
