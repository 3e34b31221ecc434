// Resend requests on <prefix>/<device>/resend: {"from": S, "to": E} sends
// that meter's stored records S to E again, read from the history in the
// uplink's record form (a message a record, or batches), at most `rate`
// records a second and kWindow messages unacknowledged beside (never
// instead of) the live records; one answer on
// <prefix>/<device>/resend/result once the broker has them all, or at once
// with the reason a request is refused. A resend never touches the
// delivery marks. Used by the uplink's network thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/store/seq_range.h"

namespace kovrin::gw {

class HistoryStore;
class MqttOutbox;
class MqttSession;
struct StoredRecord;

// What a message on <prefix>/<device>/resend asks.
struct ResendRequest {
    std::string device;  // the topic's level, as sent
    int device_id = 0;
    int64_t from = 0;
    int64_t to = 0;
    bool has_range = false;  // from and to were read
    std::string refusal;     // why it is not carried out; empty: carry it out
};

// False when `topic` is not <prefix>/<level>/resend; every message that is
// gets a request, refused or not. The payload is one JSON object of two
// members, "from" and "to", sequence numbers (whole numbers from 1).
bool read_resend_request(const std::string& prefix, const std::string& topic,
                         const std::string& payload, bool retained, ResendRequest& out);
// {"from": S, "to": E, "sent": N, "result": ...} (null for a range not read).
std::string resend_result_payload(const ResendRequest& request, uint64_t sent,
                                  const std::string& result);

class MqttResend {
public:
    static constexpr size_t kWindow = 100;  // resent records awaiting an acknowledgement
    static constexpr size_t kWaiting = 16;  // requests queued at most
    static constexpr int kChunk = 50;       // rows read from the history at a time

    // `history`: the history's file (empty: none, every request refused).
    MqttResend(const MqttConfig& config, std::string history, std::vector<int> devices,
               MqttSession& session, MqttOutbox& outbox);
    ~MqttResend();

    // Whether the uplink listens for requests: it carries records.
    bool listens() const;
    std::string pattern() const;  // the subscription
    // A request arrived: queued, or answered with its refusal.
    void request(const ResendRequest& r);
    // One turn: `seconds` since the last one fill the rate.
    void send(double seconds);
    // When the rate lets the next records go (max: nothing to send).
    std::chrono::steady_clock::time_point deadline() const;
    void acknowledged(int mid);
    // The connection went: what was not acknowledged goes again.
    void lost();
    // The run ends: every request not answered yet is answered so.
    void stop();
    bool idle() const { return jobs_.empty(); }

private:
    struct Job {
        ResendRequest request;
        int64_t next = 0;       // the next seq to read
        int64_t end = 0;        // the last seq to send (the newest when it started)
        int64_t read_upto = 0;  // the highest seq read so far
        uint64_t sent = 0;      // records read (each once), acknowledged by the end
        SeqHeld held;           // what the history held of the range
        bool started = false;
    };
    struct Chunk {
        int64_t first = 0;  // the message's first record
    };
    bool start(Job& job);
    void read(Job& job, int n);
    void publish(Job& job, const std::vector<StoredRecord>& rows);
    size_t publish_message(Job& job, const std::vector<StoredRecord>& rows);
    void answer(const ResendRequest& r, uint64_t sent, const std::string& result);
    std::string outcome(const Job& job) const;

    const MqttConfig& config_;
    const std::string history_;
    const std::vector<int> devices_;
    MqttSession& session_;
    MqttOutbox& outbox_;
    std::unique_ptr<HistoryStore> store_;  // open while a request is under way
    std::deque<Job> jobs_;                 // the first is under way
    std::map<int, Chunk> inflight_;        // by message id, of the first job
    size_t unacknowledged_ = 0;
    double tokens_ = 0;
};

}  // namespace kovrin::gw
