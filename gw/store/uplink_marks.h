// The delivery log kept in the history file: each uplink's acknowledged
// sequence number per meter and the topics it announced.
#pragma once

#include "gw/store/delivery_log.h"
#include "gw/store/record_reader.h"
#include "gw/store/store_file.h"

namespace kovrin::gw {

class UplinkMarks : public DeliveryLog {
public:
    UplinkMarks(StoreFile& file, const RecordReader& reader) : file_(file), reader_(reader) {}

    void track_uplink(const std::string& uplink, const std::vector<int>& devices) override;
    int64_t delivered(const std::string& uplink, int device_id) const override;
    void set_delivered(const std::string& uplink, int device_id, int64_t seq);
    void set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks) override;
    std::vector<StoredRecord> after(int device_id, int64_t seq, int limit) const override {
        return reader_.after(device_id, seq, limit);
    }
    int64_t newest_seq(int device_id) const override { return reader_.newest_seq(device_id); }
    std::vector<std::string> announced(const std::string& uplink) const override;
    void set_announced(const std::string& uplink, const std::vector<std::string>& topics) override;

private:
    StoreFile& file_;
    const RecordReader& reader_;
};

}  // namespace kovrin::gw
