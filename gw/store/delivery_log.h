// What an uplink keeps in the history: how far each meter's rows were
// delivered, the rows still to send, the topics it announced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gw/store/stored_record.h"

namespace kovrin::gw {

class DeliveryLog {
public:
    virtual ~DeliveryLog() = default;
    // Starts tracking the meters for `uplink`; a meter new to it starts at
    // its newest row (what was stored before the uplink existed is not its).
    virtual void track_uplink(const std::string& uplink, const std::vector<int>& devices) = 0;
    // The highest sequence number of a meter the uplink has had
    // acknowledged, rows up to it included.
    virtual int64_t delivered(const std::string& uplink, int device_id) const = 0;
    // Several meters' marks in one transaction: device id -> seq.
    virtual void set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks) = 0;
    // Up to `limit` committed rows of a meter after `seq`, oldest first.
    virtual std::vector<StoredRecord> after(int device_id, int64_t seq, int limit) const = 0;
    // The newest committed sequence number of a meter (0: none yet).
    virtual int64_t newest_seq(int device_id) const = 0;
    // Topics an uplink has announced (retained) and must clear when gone.
    virtual std::vector<std::string> announced(const std::string& uplink) const = 0;
    virtual void set_announced(const std::string& uplink,
                               const std::vector<std::string>& topics) = 0;
};

// The delivery log of the history file at `path` (a connection of its own;
// an older file is converted first). Throws HistoryError.
std::unique_ptr<DeliveryLog> open_delivery_log(const std::string& path);

}  // namespace kovrin::gw
