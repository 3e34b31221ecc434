// What the output's thread hands an uplink's network thread, and all the two
// share: the newest payload of each retained topic, messages sent once, the
// rows the history committed, the counters, the events for the bus and the
// flags that end the run. One mutex guards it all; the network thread waits
// on it between attempts, and on its wake-up descriptor (readable whenever
// something new came) while connected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gw/outputs/mqtt/mqtt_topics.h"
#include "gw/outputs/mqtt/packed_text.h"

namespace kovrin::gw {

class MqttOutbox {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kPlainLimit = 10000;  // messages kept while the broker is away

    struct Outgoing {
        MqttMessage message;
        bool record = false;  // a record without a history
    };

    // With a history, `devices` start at their newest committed and their
    // delivered rows.
    // `uplink` names it in its events.
    explicit MqttOutbox(bool from_history, std::string uplink = "mqtt");
    ~MqttOutbox();
    MqttOutbox(const MqttOutbox&) = delete;
    MqttOutbox& operator=(const MqttOutbox&) = delete;
    void track(int device_id, int64_t committed, int64_t delivered);
    bool from_history() const { return from_history_; }

    // The output thread's side. busy(): something came that the network thread has
    // not seen yet.
    void busy();
    // `packed`: kept compressed until it goes (discovery configs).
    void retain(const std::string& topic, std::string payload, bool packed = false);
    // Retained too, but sent at most once `every`: a payload that comes
    // sooner waits, and the newest then goes when the time is up.
    void retain_thinned(const std::string& topic, std::string payload, Clock::duration every,
                        Clock::time_point now = Clock::now());
    bool retains(const std::string& topic) const;
    void clear_once(const std::string& topic);  // sent empty, then forgotten
    void send(Outgoing m);                      // the oldest goes when full
    // Committed up to `seq`, from `first` on (a meter not tracked yet keeps
    // its first); `rows`, when given, are the batch's rows of the meter,
    // kept for the network thread while a connection is up.
    using Rows = std::shared_ptr<const std::vector<CommittedRow>>;
    static constexpr size_t kFreshRows = 100;  // kept per meter until taken
    void stored(int device_id, int64_t seq, int64_t first = 0, Rows rows = nullptr);
    // Waits up to `limit` until everything went out or no connection is up,
    // then asks the network thread to stop.
    void finish(std::chrono::milliseconds limit);
    void stop();

    // The network thread's side.
    bool wait_turn(Clock::time_point until);  // false once stopping
    int wake_fd() const { return wake_fd_; }
    void woken();  // before looking at what came
    // When a thinned topic is due next (max: none is held).
    Clock::time_point due() const;
    bool finishing() const;
    // Retained first, as they changed (thinned ones when due, all of them
    // once finishing).
    std::vector<Outgoing> take(Clock::time_point now = Clock::now());
    std::map<int, int64_t> take_committed();  // meters with new rows
    // The rows handed with the commits since the last call, oldest first,
    // at most the newest kFreshRows of a meter.
    std::map<int, std::deque<Rows>> take_fresh();
    std::map<int, int64_t> first_stored() const;  // oldest row of this run, not tracked then
    // A connection is up (every retained topic goes again), or none is.
    void up(bool connected);
    void delivered(int device_id, int64_t seq);  // a meter's new mark
    // Whether nothing is left, given that the network thread has nothing
    // (`holding`: but records waiting for their batch, which go once
    // finishing).
    bool settle(bool network_idle, bool holding = false);

    // Either side.
    void count(uint64_t UplinkCounters::*counter, uint64_t n = 1);
    void uncount_backlog();  // a record without a history was delivered
    // An event for the bus; `backlog` when the caller knows it better.
    void event(const std::string& state, const std::string& detail, const uint64_t* backlog);
    std::vector<Event> take_events();

private:
    void dirty(const std::string& topic);
    void notify();         // the mutex not held
    void signal_locked();  // the descriptor, the mutex held
    uint64_t backlog_locked() const;

    void release_due(Clock::time_point now);
    bool holding_locked() const;

    const bool from_history_;
    const std::string uplink_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    int wake_fd_ = -1;
    bool signalled_ = false;                      // the descriptor is readable
    std::map<std::string, PackedText> retained_;  // topic -> newest payload
    std::vector<std::string> dirty_;              // retained topics to (re)send, in order
    std::set<std::string> dirty_set_;
    std::set<std::string> once_;
    struct Thinned {
        Clock::time_point sent{};  // when it last went
        Clock::duration every{};
        bool held = false;  // a newer payload waits for its time
    };
    std::map<std::string, Thinned> thinned_;
    std::deque<Outgoing> plain_;
    std::map<int, int64_t> committed_;  // meter -> newest committed seq
    std::map<int, int64_t> first_;      // meter not tracked yet -> its first row committed
    std::map<int, int64_t> delivered_;  // meter -> its mark, as the network thread has it
    std::set<int> new_rows_;
    std::map<int, std::deque<Rows>> fresh_;
    std::map<int, size_t> fresh_count_;
    std::vector<Event> events_;
    UplinkCounters counters_;
    bool stop_ = false;
    bool finishing_ = false;
    bool idle_ = false;          // connected and nothing left (for finish)
    bool records_held_ = false;  // the network thread holds records for a batch
    bool down_ = true;           // no connection up: none yet, the attempt failed or it dropped
};

}  // namespace kovrin::gw
