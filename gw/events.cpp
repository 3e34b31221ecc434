/*
 * Writes what the gateway does to one output stream, as JSON lines or as text for a person. The
 * event methods build both forms and hand them to emit(), which picks one by the log's mode and
 * writes it under a mutex, so that lines from several threads do not mix. An empty form means that
 * the event is not shown in that mode.
 */
#include "gw/events.h"

#include "framework/link.h"
#include "gw/json_line.h"

namespace {
std::string meter(int device) { return "meter " + std::to_string(device) + ": "; }
}  // namespace

// The texts are matched whole, and an unknown one comes back unchanged. The third literally says
// that a variable is not supported, yet it is the one shown as fresh.
std::string status_meaning(const std::string& status) {
    if (status == "数据未就绪") return "not ready";
    if (status == "数据已超时") return "stale";
    if (status == "不支持变量") return "fresh";
    return status;
}

void EventLog::emit(const std::string& json_text, const std::string& readable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
        // Keeps free text from note() out of the JSON stream. quiet_ has no say in this mode: it
        // mutes only the readable form.
        if (json_text.empty()) return;
        std::fputs(json_text.c_str(), out_);
        std::fputc('\n', out_);
    } else if (!quiet_ && !readable.empty()) {
        std::fputs(readable.c_str(), out_);
        std::fputc('\n', out_);
    }
    // Flushed after each event, so that a reader at the other end of a pipe gets it without
    // waiting for a full buffer.
    std::fflush(out_);
}

// The readable form gives only the size; the bytes themselves are in the JSON form, as hex.
void EventLog::record(int device, int data_id, const unsigned char* data, unsigned length) {
    emit(JsonLine()
             .str("event", "record")
             .num("device_id", device)
             .num("data_id", data_id)
             .str("hex", to_hex(data, length))
             .text(),
         meter(device) + "record " + std::to_string(data_id) + " (" + std::to_string(length) +
             " bytes)");
}

// JSON only: the readable form is empty, so a person sees nothing of it.
void EventLog::history(int device, const unsigned char* data, unsigned length) {
    emit(JsonLine()
             .str("event", "history")
             .num("device_id", device)
             .str("hex", to_hex(data, length))
             .text(),
         {});
}

// JSON only as well. A person is told of the transitions through alarm(), not of each threshold
// report.
void EventLog::threshold(int device, int level, const std::string& signal_id,
                         const std::string& text, const std::string& value, bool active) {
    emit(JsonLine()
             .str("event", "threshold")
             .num("device_id", device)
             .num("level", level)
             .str("signal_id", signal_id)
             .str("text", text)
             .str("value", value)
             .boolean("active", active)
             .text(),
         {});
}

// Both readable openings are 14 characters wide, so that the signal ids of raised and cleared
// alarms line up for the same meter.
void EventLog::alarm(int device, const std::string& signal_id, const std::string& text,
                     const std::string& value, bool raised) {
    emit(JsonLine()
             .str("event", "alarm")
             .num("device_id", device)
             .str("signal_id", signal_id)
             .str("state", raised ? "raised" : "cleared")
             .str("text", text)
             .str("value", value)
             .text(),
         meter(device) + (raised ? "ALARM RAISED  " : "alarm cleared ") + signal_id + " " + text +
             " (" + value + ")");
}

// The report travels as a single string value in the JSON line and has no readable form.
void EventLog::report(int device, const std::string& text) {
    emit(JsonLine().str("event", "report").num("device_id", device).str("text", text).text(), {});
}

void EventLog::error(int device, const std::string& message) {
    emit(JsonLine().str("event", "error").num("device_id", device).str("message", message).text(),
         meter(device) + "error: " + message);
}

// The original text stays beside its meaning, as in "meter 3: status 数据已超时 (stale)"; a status
// without a known meaning appears twice.
void EventLog::status(int device, const std::string& status) {
    emit(JsonLine().str("event", "status").num("device_id", device).str("status", status).text(),
         meter(device) + "status " + status + " (" + status_meaning(status) + ")");
}

// The readable line tells only that a record was taken back; its bytes appear in the JSON form
// alone.
void EventLog::loaded(int device, const unsigned char* data, unsigned length) {
    emit(JsonLine()
             .str("event", "loaded")
             .num("device_id", device)
             .str("hex", to_hex(data, length))
             .text(),
         meter(device) + "reloaded the last stored record");
}

// The cycle count comes from the caller and the rest from the link's counters; what JSON names
// "silent" reads "unanswered" in the text.
void EventLog::counters(int device, uint64_t cycles, const ModbusCounters& c) {
    emit(JsonLine()
             .str("event", "counters")
             .num("device_id", device)
             .num("cycles", static_cast<int64_t>(cycles))
             .num("requests", static_cast<int64_t>(c.requests))
             .num("replies", static_cast<int64_t>(c.replies))
             .num("errors", static_cast<int64_t>(c.errors))
             .num("silent", static_cast<int64_t>(c.silent))
             .text(),
         meter(device) + std::to_string(cycles) + " cycles, " + std::to_string(c.requests) +
             " requests, " + std::to_string(c.replies) + " replies, " + std::to_string(c.errors) +
             " errors, " + std::to_string(c.silent) + " unanswered");
}

// The empty JSON text makes emit() drop the note in JSON mode.
void EventLog::note(const std::string& text) { emit({}, text); }
