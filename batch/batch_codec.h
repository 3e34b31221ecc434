// A meter's records in one compressed, versioned payload (docs/mqtt.md,
// "The batch format"): a header, then the records' seq and stored-time
// deltas and their bytes as differences from the previous record's, column
// by column, compressed with zstd. Only the records' length is known to the
// format, never their layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::batch {

constexpr unsigned char kMagic[4] = {'K', 'V', 'B', 'T'};
constexpr unsigned kFormatVersion = 1;
// Bounds a payload is held to, by the encoder and the decoder alike.
constexpr size_t kMaxRecords = 100000;
constexpr size_t kMaxRecordLength = 4096;
constexpr size_t kMaxBody = 16u << 20;  // the records, decompressed
constexpr uint32_t kMaxDeviceId = 0x7fffffff;

struct Record {
    int64_t seq = 0;        // per meter, increasing within a batch
    int64_t stored_ms = 0;  // Unix time in milliseconds; may go back
    std::vector<unsigned char> bytes;
};

struct Batch {
    uint32_t device_id = 0;
    std::vector<Record> records;  // at least one, all of one length
};

// The largest payload the bounds allow: its header and the frame of the
// largest body.
size_t max_payload_size();

// The payload of `batch`; false with the reason when it cannot be one.
bool encode(const Batch& batch, std::vector<unsigned char>& out, std::string& why);
// The batch a payload holds; false with the reason when it is not one.
bool decode(const unsigned char* data, size_t size, Batch& out, std::string& why);

}  // namespace kovrin::batch
