// An uplink's deliveries: what its broker has not acknowledged yet, and the
// stored records going out, oldest first per meter, at most `rate` a second
// and kWindow messages unacknowledged: a message a record, or a meter's
// records in batches (mqtt_batch.h). The rows just committed go from
// memory (handed over with the history's commit), the others (after an
// outage or a restart) are read back from the history. A row counts as
// delivered once it and every row before it were acknowledged; the marks go
// back to the history every kPersistEvery or kPersistRecords, which bounds
// what a SIGKILL sends again. Used by the network thread alone (and by the
// constructor before it starts).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/store/stored_record.h"

namespace kovrin::gw {

class DeliveryLog;
class MqttOutbox;
class MqttSession;

class MqttDelivery {
public:
    static constexpr size_t kWindow = 100;  // messages of records awaiting an acknowledgement
    static constexpr std::chrono::seconds kPersistEvery{10};
    static constexpr uint64_t kPersistRecords = 1000;

    struct Inflight {
        int device_id = 0;
        int64_t seq = 0;     // the first record's; 0: not a record; without a history, 1 for one
        uint64_t count = 1;  // records in the message
    };

    // `history`: the history's file, or empty (records go out from memory,
    // through the outbox). A history that cannot be opened for want of room
    // is tried again every kRetry; records wait in it meanwhile. Throws
    // HistoryError otherwise.
    MqttDelivery(const MqttConfig& config, const std::string& history, std::string uplink,
                 const std::vector<int>& devices, MqttSession& session, MqttOutbox& outbox);
    ~MqttDelivery();

    static constexpr std::chrono::seconds kRetry{5};
    bool from_history() const { return log_ != nullptr; }
    // Why the history could not be opened yet, or empty.
    const std::string& waiting() const { return waiting_; }
    // Keeps the retained topics announced now; returns those announced
    // before and no longer (to be cleared). Before the network thread runs.
    std::vector<std::string> replace_announced(std::vector<std::string> topics);
    // Hands a message to the session and keeps track of it.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 Inflight what);
    void acknowledged(int mid);

    // A connection is up: records go out at the rate from one at once, and
    // what waits for it in batches at once.
    void start();
    // Up to one turn's records; `seconds` since the last turn fill the rate.
    // `flush`: batches go at once, whatever their time (the run ends).
    void send_records(double seconds, bool flush = false);
    // Writes the marks when one is due (or `now`).
    void persist(bool now);
    // When a turn is due without traffic: the rate lets the next records
    // go, the marks are due, the history is tried again (max: none).
    std::chrono::steady_clock::time_point deadline() const;
    // The connection went: what was not acknowledged goes again.
    void lost();
    bool idle() const { return inflight_.empty() && todo_.empty(); }
    // Records wait for their batch's time.
    bool holding() const;
    bool in_flight() const { return !inflight_.empty(); }
    // Stored rows not acknowledged yet.
    uint64_t backlog() const;

private:
    struct Device {
        int64_t sent = 0;       // highest seq published on this connection
        int64_t delivered = 0;  // highest seq acknowledged, all before it too
        bool dirty = false;     // delivered changed, not written yet
        std::set<int64_t> outstanding;
        int64_t committed = 0;  // newest seq the history has committed
        // When the waiting records go as a batch; unset: none waits yet.
        std::chrono::steady_clock::time_point due{};
        int64_t behind = 0;  // rows up to it waited since before the connection: at once
    };
    void send_device(int id, int n, std::set<int>& again);
    void take_fresh();
    bool from_memory(int id, int n, std::vector<StoredRecord>& rows);
    bool publish_rows(int id, Device& d, const std::vector<StoredRecord>& rows);
    void send_batches(bool flush);
    void send_batch(int id, Device& d, bool flush, std::set<int>& again);
    bool publish_batch(int id, Device& d, const std::vector<StoredRecord>& rows);
    bool open_log();
    void take_log(std::unique_ptr<DeliveryLog> log);

    const MqttConfig& config_;
    const std::string history_;
    std::unique_ptr<DeliveryLog> log_;
    const std::string uplink_;
    const std::vector<int> devices_;
    std::string waiting_;                 // the history could not be opened yet
    std::vector<std::string> announced_;  // kept once it opens
    std::chrono::steady_clock::time_point next_open_{};
    MqttSession& session_;
    MqttOutbox& outbox_;
    std::map<int, Device> state_;
    std::map<int, Inflight> inflight_;               // by message id
    std::set<int> todo_;                             // meters that may have rows to send
    std::map<int, std::deque<StoredRecord>> fresh_;  // committed rows not acknowledged yet
    double tokens_ = 0;
    std::chrono::steady_clock::time_point next_persist_{};
    std::chrono::steady_clock::time_point read_again_{};  // after a failed read
    uint64_t unpersisted_ = 0;  // records acknowledged since the marks were written
};

}  // namespace kovrin::gw
