// The history as one file: stored records in SQLite (WAL journal), every
// record kept, in batches of one transaction, newest found per meter;
// deliveries and announcements of the uplinks beside them. Its parts are
// the narrow interfaces it hands out: the writer (record_writer.h), the
// reader and record source (record_reader.h), the uplinks' delivery log
// (uplink_marks.h), room and pruning (store_room.h), energy (energy.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gw/core/record_source.h"
#include "gw/store/delivery_log.h"
#include "gw/store/demand.h"
#include "gw/store/energy.h"
#include "gw/store/raised_alarms.h"
#include "gw/store/record_reader.h"
#include "gw/store/record_writer.h"
#include "gw/store/store_file.h"
#include "gw/store/store_room.h"
#include "gw/store/stored_record.h"
#include "gw/store/tier_reader.h"
#include "gw/store/uplink_marks.h"

namespace kovrin::gw {

class HistoryStore : public RecordSource, public DeliveryLog {
public:
    // Opens (creating if needed) the database; throws HistoryError, of kind
    // ReadOnly when its file or folder cannot be written (unless read_only).
    // Read-only, an older file is read as it is; otherwise it is brought to
    // the current layout first. `vfs`: SQLite's default when null.
    explicit HistoryStore(const std::string& path, bool read_only = false,
                          const char* vfs = nullptr);
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Writing (record_writer.h); a writable store only.
    StoredBatch add(const std::vector<NewRecord>& records) { return writer().add(records); }
    void add(int device_id, const unsigned char* data, unsigned length,
             std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
    std::optional<int64_t> newest_ms() const {
        return writer_ ? writer_->newest_ms() : std::nullopt;
    }
    static constexpr std::chrono::seconds kMarksEvery = RecordWriter::kMarksEvery;
    static constexpr int64_t kValuesEveryMs = RecordWriter::kValuesEveryMs;
    void keep_values_sparsely(bool on) {
        if (writer_) writer_->keep_values_sparsely(on);
    }

    // Reading (record_reader.h).
    std::optional<StoredRecord> newest(int device_id) const { return reader_.newest(device_id); }
    std::optional<KeptRecord> newest_record(int device_id) override {
        return reader_.newest_record(device_id);
    }
    // The alarms raised and not cleared (raised_alarms.h); noting one is a
    // writable store's only.
    std::vector<KeptAlarm> raised_alarms() override { return alarms_.raised(); }
    void alarm_raised(const KeptAlarm& alarm) { alarms_.raised(alarm); }
    void alarm_cleared(int device_id, const std::string& signal_id) {
        alarms_.cleared(device_id, signal_id);
    }
    // Every record in storage order; device_id < 0 means all meters.
    void each(int device_id, const std::function<void(const StoredRecord&)>& fn) const;
    void select(const HistoryQuery& query,
                const std::function<void(const StoredRecord&)>& fn) const {
        reader_.select(query, fn);
    }
    std::vector<int> meters() const { return reader_.meters(); }
    SeqHeld by_seq(int device_id, int64_t from, int64_t to,
                   const std::function<void(const StoredRecord&)>& fn) const {
        return reader_.by_seq(device_id, from, to, fn);
    }
    std::optional<int64_t> first_stored_ms(int device_id) const {
        return reader_.first_stored_ms(device_id);
    }
    // The growth of the energy counters per period (energy.h); `values` gives
    // the report's values of a row stored without them.
    std::vector<PeriodEnergy> energy(const EnergyQuery& query, const RecordValues& values) const {
        return read_energy(*file_.db, file_.layout, query, values);
    }

    // The rollup tiers (store_tiers.h); a writable store only.
    void set_record_values(RecordValues values) {
        writer().tiers().set_record_values(std::move(values));
    }
    // Rolls up, for about `budget`, rows stored before the tiers followed
    // them (done a step after each batch too); true while some are left.
    bool roll_up(std::chrono::milliseconds budget) { return writer().tiers().catch_up(budget); }

    // A meter's rows of a tier whose periods begin in [since_s, until_s).
    void tier(Tier tier, int device_id, int64_t since_s, int64_t until_s,
              const std::function<void(const TierPoint&)>& fn) const {
        read_tier(*file_.db, file_.layout, tier, device_id, since_s, until_s, fn);
    }

    // Demand per quarter hour and each month's highest (demand.h).
    DemandSeries demand(const DemandQuery& query, const RecordValues& values) const {
        return read_demand(*file_.db, file_.layout, query, values);
    }

    // Room and pruning (store_room.h); a writable store only. Records not
    // rolled up yet stay.
    int64_t prune(std::chrono::system_clock::time_point cutoff);
    // Removes the tier's rows of periods that began before `cutoff`.
    void prune(Tier tier, std::chrono::system_clock::time_point cutoff);
    // The most the database may take, bytes (0: as much as the disk has).
    void set_max_bytes(int64_t bytes) { room().set_max_bytes(bytes); }
    int64_t undelivered_before(std::chrono::system_clock::time_point cutoff) const {
        return room_ ? room_->undelivered_before(cutoff) : 0;
    }
    void set_free_space(std::function<int64_t()> probe) { room().set_free_space(std::move(probe)); }

    // The uplinks' delivery log (uplink_marks.h).
    void track_uplink(const std::string& uplink, const std::vector<int>& devices) override {
        uplinks_.track_uplink(uplink, devices);
    }
    int64_t delivered(const std::string& uplink, int device_id) const override {
        return uplinks_.delivered(uplink, device_id);
    }
    void set_delivered(const std::string& uplink, int device_id, int64_t seq) {
        uplinks_.set_delivered(uplink, device_id, seq);
    }
    void set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks) override {
        uplinks_.set_delivered(uplink, marks);
    }
    std::vector<StoredRecord> after(int device_id, int64_t seq, int limit) const override {
        return reader_.after(device_id, seq, limit);
    }
    int64_t newest_seq(int device_id) const override { return reader_.newest_seq(device_id); }
    std::vector<std::string> announced(const std::string& uplink) const override {
        return uplinks_.announced(uplink);
    }
    void set_announced(const std::string& uplink, const std::vector<std::string>& topics) override {
        uplinks_.set_announced(uplink, topics);
    }

    const Connection& connection() const { return *file_.db; }
    const Layout& layout() const { return file_.layout; }

private:
    RecordWriter& writer();
    StoreRoom& room();

    StoreFile file_;
    RecordReader reader_;
    UplinkMarks uplinks_;
    RaisedAlarms alarms_;
    std::unique_ptr<StoreRoom> room_;       // writable only
    std::unique_ptr<RecordWriter> writer_;  // writable only
};

}  // namespace kovrin::gw
