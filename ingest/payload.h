// What a message on a record topic holds: the runner's JSON `record`
// payload (docs/mqtt.md) on <prefix>/<device>/record, or a batch payload
// (batch/) on <prefix>/<device>/records. The gateway is the topic level
// before the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::ingest {

struct Message {
    std::string topic;
    std::string payload;
    int64_t received_ms = 0;
    int broker = 0;  // the index of the broker it came from
};

struct IncomingRecord {
    int device = 0;
    int64_t seq = 0;
    int64_t stored_ms = 0;
    std::vector<unsigned char> data;
};

struct Decoded {
    std::string gateway;  // empty when the topic names none
    int device = -1;
    std::vector<IncomingRecord> records;
    std::string reject;  // why nothing of it is kept; empty when decoded
};

// The records of one message, or why it holds none.
Decoded decode_message(const std::string& topic, const std::string& payload);

// The gateway's resend topic for the meter whose records come on `topic`
// (<prefix>/<device>/resend).
std::string resend_topic(const std::string& topic);

// "2027-01-01T00:00:00.040+00:00" (ISO 8601 with "Z" or an offset,
// milliseconds optional) as milliseconds since 1970; false when it is not.
bool parse_stored_at(const std::string& text, int64_t& ms);

}  // namespace kovrin::ingest
