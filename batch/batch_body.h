// The uncompressed parts of a batch payload: the header and the records'
// body, with their varints. Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_codec.h"

namespace kovrin::batch {

using Bytes = std::vector<unsigned char>;

// Magic, version and five varints at their longest.
constexpr size_t kMaxHeader = sizeof kMagic + 1 + 5 * 10;

struct Header {
    uint32_t device_id = 0;
    int64_t first_seq = 0;
    uint64_t count = 0;
    int64_t first_stored_ms = 0;
    uint64_t record_length = 0;
};

// The smallest and largest body a header allows (a varint of a delta takes
// 1 to 10 bytes).
size_t body_min(const Header& h);
size_t body_max(const Header& h);

void put_header(const Header& h, Bytes& out);
// Reads the header at the start of `data`; `used` is its size.
bool read_header(const unsigned char* data, size_t size, Header& h, size_t& used, std::string& why);
// Checks the header's values against the format's bounds.
bool header_in_bounds(const Header& h, std::string& why);

void put_body(const Batch& batch, Bytes& out);
bool read_body(const Header& h, const Bytes& body, Batch& out, std::string& why);

}  // namespace kovrin::batch
