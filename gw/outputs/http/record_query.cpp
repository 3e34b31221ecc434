/*
 * Answers requests for a meter's stored records by sequence number. parse_records_request checks
 * the bounds first, and RecordQuery::json then reads that range from the history and writes it as
 * one JSON object, with the parts of the range that are missing. The store is opened once and
 * shared by all requests under a mutex.
 */
#include "gw/outputs/http/record_query.h"

#include "gw/core/events/json_line.h"
#include "gw/store/history_store.h"
#include "gw/store/record_payload.h"
#include "gw/store/seq_range.h"

namespace kovrin::gw {

bool parse_records_request(const std::map<std::string, std::string>& params, RecordsRequest& out,
                           std::string& error) {
    RecordsRequest r;
    // Both bounds are read into the local `r`, so `out` keeps its old value when the request is
    // refused.
    for (const auto& [key, value] : {std::pair<const char*, int64_t*>{"from", &r.from},
                                     std::pair<const char*, int64_t*>{"to", &r.to}}) {
        const auto it = params.find(key);
        if (it == params.end()) {
            error = std::string(key) + ": required (a sequence number)";
            return false;
        }
        if (!parse_seq_number(it->second, *value)) {
            error = std::string(key) + ": not a sequence number";
            return false;
        }
    }
    error = seq_range_fault(r.from, r.to, kMaxAnswerRecords);
    if (!error.empty()) {
        // Both ends count: 1 to 2000 is 2000 records and passes, while 1 to 2001 gets this hint.
        if (r.to - r.from >= kMaxAnswerRecords) error += ": narrow from and to";
        return false;
    }
    out = r;
    return true;
}

RecordQuery::RecordQuery(std::string path) : path_(std::move(path)) {}

// Defined here because unique_ptr needs the whole HistoryStore type to delete it, and the header
// just declares it.
RecordQuery::~RecordQuery() = default;

std::string RecordQuery::json(int device_id, const RecordsRequest& req) {
    std::string records = "[";
    SeqHeld held;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // If opening throws, store_ stays empty and the next request tries again.
        if (!store_) store_ = std::make_unique<HistoryStore>(path_, true);
        held = store_->by_seq(device_id, req.from, req.to, [&](const StoredRecord& r) {
            if (records.size() > 1) records += ',';
            records += record_payload(r);
        });
    }
    std::string missing = "[";
    for (const std::string& part : seq_range_missing(req.from, req.to, held))
        missing += (missing.size() > 1 ? "," : "") + json_quote(part);
    JsonLine out;
    out.num("device_id", device_id).num("from", req.from).num("to", req.to);
    // A lowest of 0 means that there is none to name, and goes out as null.
    if (held.lowest > 0) {
        out.num("lowest", held.lowest);
    } else {
        out.raw("lowest", "null");
    }
    return out.num("newest", held.newest)
        .raw("missing", missing + "]")
        .raw("records", records + "]")
        .text();
}

}  // namespace kovrin::gw
