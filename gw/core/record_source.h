// Where the newest stored record of a meter comes from at start-up.
#pragma once

#include <optional>
#include <vector>

namespace kovrin::gw {

class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual std::optional<std::vector<unsigned char>> newest_record(int device_id) = 0;
};

}  // namespace kovrin::gw
