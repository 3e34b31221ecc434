// A meter's stored records by sequence number for the API, each in the
// uplink's record form (gw/store/record_payload.h), at most
// kMaxAnswerRecords in one answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kovrin::gw {

class HistoryStore;

struct RecordsRequest {
    int64_t from = 0;
    int64_t to = 0;
};

constexpr int64_t kMaxAnswerRecords = 2000;

// Reads ?from=&to= (both required). False with a reason for a bad request.
bool parse_records_request(const std::map<std::string, std::string>& params, RecordsRequest& out,
                           std::string& error);

class RecordQuery {
public:
    // `path`: the history database, opened read-only at the first request.
    explicit RecordQuery(std::string path);
    ~RecordQuery();

    // {"device_id", "from", "to", "lowest", "newest", "missing": [...],
    //  "records": [{"seq", "device_id", "stored_at", "hex"}, ...]};
    // throws HistoryError when the history cannot be read.
    std::string json(int device_id, const RecordsRequest& req);

private:
    std::string path_;
    std::unique_ptr<HistoryStore> store_;
    std::mutex mutex_;  // guards store_
};

}  // namespace kovrin::gw
