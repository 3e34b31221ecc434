/*
 * Moves messages from the brokers into PostgreSQL in three stages, and builds the whole chain anew
 * for an accepted reload. The broker links fill queue_, a preparing thread turns its messages into
 * batches, and the thread in run_ingest commits them through round(), which also asks for gaps and
 * prunes. Both queues are bounded, so a store that is away holds back the stages before it in
 * turn. A Generation owns the links, queues and writer of one configuration: start() comes before
 * round(), and close(), called on a reload and by the destructor, drains what was taken.
 */
#include "ingest/ingest_run.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/backoff.h"
#include "gw/core/config/config.h"
#include "gw/core/process/service_notify.h"
#include "gw/core/process/stop_signal.h"
#include "ingest/broker_link.h"
#include "ingest/resend.h"
#include "ingest/store_writer.h"
#include "ingest/value_scale.h"

namespace kovrin::ingest {

namespace {
using Clock = std::chrono::steady_clock;
using gw::log_line;
using gw::LogPriority;

constexpr size_t kQueueCapacity = 200000;
constexpr auto kResendRound = std::chrono::seconds(1);
constexpr auto kPruneRound = std::chrono::hours(1);
// One allowance for the whole drain in close(), not for each batch.
constexpr auto kDrainTime = std::chrono::seconds(5);

// Wall-clock time, as the age of raw records needs it; the timers here use steady_clock, which a
// change of the system time does not move.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void say(LogPriority p, const std::string& text) { log_line(stderr, p, "kovrin-ingest: " + text); }

// Sleeps for `d` unless a stop comes first; false on a stop.
// The service watchdog, fed by the writer's thread between batches and
// while it waits for the store.
gw::Watchdog& watchdog() {
    static gw::Watchdog dog(1);
    return dog;
}

// Sleeps in slices of 20 ms, so that a stop is seen within about one slice and the watchdog is fed
// even during a wait of several seconds.
bool wait_unless_stopped(const std::atomic<bool>& stop, Clock::duration d) {
    const auto until = Clock::now() + d;
    while (!stop && Clock::now() < until) {
        watchdog().alive(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !stop;
}

// Writes the batch, waiting out a database that is away until `give_up`.
bool write_batch(StoreWriter& writer, const PreparedBatch& batch, const std::atomic<bool>& stop,
                 Clock::time_point give_up = Clock::time_point::max()) {
    framework::Backoff backoff(std::chrono::milliseconds(250), std::chrono::seconds(5));
    bool said = false;
    for (;;) {
        // The first try comes before any look at `stop` or `give_up`, so a batch gets at least one
        // commit even when the time has run out. Only PgError is retried.
        try {
            writer.commit(batch);
            if (said) say(LogPriority::Info, "PostgreSQL is back");
            return true;
        } catch (const PgError& e) {
            // One warning per outage, however many tries fail.
            if (!said) say(LogPriority::Warning, std::string(e.what()) + "; trying again");
            said = true;
        }
        if (Clock::now() >= give_up || !wait_unless_stopped(stop, backoff.next())) return false;
    }
}

// Batches prepared (decoded, scaled) for the writer: at most two wait, so
// that the brokers' queue, not memory, holds what the store cannot take.
class PreparedQueue {
public:
    void push(std::shared_ptr<PreparedBatch> b) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Once closed, the limit of two no longer holds: the preparing thread must be able to put
        // down its last batch, or close() could not join it.
        room_.wait(lock, [&] { return closed_ || queue_.size() < 2; });
        queue_.push_back(std::move(b));
        ready_.notify_one();
    }
    std::shared_ptr<PreparedBatch> pop(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Fails only when the wait ran out on an empty queue, so a closed queue still hands out
        // what it holds.
        if (!ready_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return nullptr;
        auto b = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_all();
        return b;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::shared_ptr<PreparedBatch>> queue_;
    bool closed_ = false;
};

// Must stay where it was built: the lambdas of writer_ and preparing_ hold `this`, and the links
// are given queue_.
class Generation {
public:
    explicit Generation(const IngestConfig& c)
        : config_(c), queue_(kQueueCapacity), writer_(c.postgres), scale_(c.plugin) {
        writer_.set_scale([this](const std::vector<unsigned char>& r) { return scale_(r); });
    }
    ~Generation() { close(); }

    // Connects to the store (waiting for it) and the brokers; false on a stop.
    bool start(const std::atomic<bool>& stop) {
        framework::Backoff backoff(std::chrono::milliseconds(250), std::chrono::seconds(5));
        // The store is waited for before any link is made. A stop here leaves links_ empty and
        // preparing_ not started, which close() allows for.
        for (bool said = false;;) {
            try {
                writer_.db();
                break;
            } catch (const PgError& e) {
                if (!said) say(LogPriority::Warning, std::string(e.what()) + "; waiting for it");
                said = true;
            }
            if (!wait_unless_stopped(stop, backoff.next())) return false;
        }
        for (size_t i = 0; i < config_.brokers.size(); ++i)
            links_.push_back(std::make_unique<BrokerLink>(config_, int(i), queue_));
        preparing_ = std::thread([this] {
            // leaving_ is looked at only between batches, so one more batch may be prepared after
            // it is set.
            while (!leaving_) {
                auto batch = queue_.pop(size_t(config_.batch_records),
                                        std::chrono::milliseconds(config_.batch_ms));
                if (!batch.empty()) prepared_.push(writer_.prepare(std::move(batch)));
            }
        });
        return true;
    }

    // One round: a batch written, requests for old gaps, pruning.
    void round(const std::atomic<bool>& stop) {
        // With nothing to write, this wait paces the loop: a stop or a reload is noticed after
        // about batch_ms.
        if (const auto batch = prepared_.pop(std::chrono::milliseconds(config_.batch_ms)))
            write_batch(writer_, *batch, stop);
        const auto now = Clock::now();
        if (now - last_resend_ >= kResendRound) {
            // Moved on before the attempt, so a failing store is asked once per kResendRound and
            // not at each turn of the loop.
            last_resend_ = now;
            ask_for_gaps();
        }
        if (now - last_prune_ >= kPruneRound) {
            last_prune_ = now;
            prune();
        }
    }

    // Stops taking messages and writes what was taken.
    void close() {
        // After a reload the destructor calls close() a second time, which must do nothing.
        if (closed_) return;
        closed_ = true;
        // The order matters. Closing queue_ frees a push blocked on a full queue before the links
        // are destroyed, and the links go before the drain so that it comes to an end. Closing
        // prepared_ frees the preparing thread, since nobody pops while this thread waits in
        // join().
        queue_.close();
        links_.clear();
        leaving_ = true;
        prepared_.close();
        if (preparing_.joinable()) preparing_.join();
        // The run's own stop flag may be set by now and would end write_batch after one failure;
        // this one lets it retry until give_up.
        const std::atomic<bool> no_stop{false};
        const auto give_up = Clock::now() + kDrainTime;
        auto next = [&]() -> std::shared_ptr<PreparedBatch> {
            // Prepared batches were taken earlier than what is left in queue_, so they go first.
            // Neither pop waits, so null means that both are empty.
            if (auto b = prepared_.pop(std::chrono::milliseconds(0))) return b;
            auto rest = queue_.pop(size_t(config_.batch_records), std::chrono::milliseconds(0));
            return rest.empty() ? nullptr : writer_.prepare(std::move(rest));
        };
        for (auto b = next(); b; b = next())
            if (!write_batch(writer_, *b, no_stop, give_up)) {
                say(LogPriority::Warning,
                    "the store is away: records taken last are asked for again");
                break;
            }
    }

private:
    void ask_for_gaps() {
        try {
            // The broker index comes from the store and may date from a configuration with more
            // brokers, hence the range check.
            for (const ResendRequest& r : due_requests(writer_.db(), config_.resend_after_s))
                if (r.broker >= 0 && size_t(r.broker) < links_.size())
                    links_[size_t(r.broker)]->publish(r.topic, request_payload(r));
        } catch (const PgError&) {
            writer_.disconnect();
        }
    }
    void prune() {
        try {
            if (const int n = writer_.prune(config_.keep_raw_days, now_ms()))
                say(LogPriority::Info, "dropped " + std::to_string(n) + " days of raw records");
        } catch (const PgError&) {
            writer_.disconnect();
        }
    }

    IngestConfig config_;
    MessageQueue queue_;
    StoreWriter writer_;
    ValueScale scale_;
    std::vector<std::unique_ptr<BrokerLink>> links_;
    PreparedQueue prepared_;
    std::atomic<bool> leaving_{false};
    std::thread preparing_;
    // last_prune_ starts at the clock's epoch, so the first prune is due once steady_clock reads
    // an hour or more; the first resend waits one kResendRound.
    Clock::time_point last_resend_ = Clock::now(), last_prune_{};
    bool closed_ = false;
};

// Runs one configuration until a stop (nothing) or an accepted reload.
std::optional<IngestConfig> run_generation(const IngestConfig& config, const std::string& path,
                                           const std::atomic<bool>& stop) {
    Generation gen(config);
    if (!gen.start(stop)) return std::nullopt;
    gw::notify_ready();
    while (!stop) {
        watchdog().alive(0);
        if (gw::take_reload()) {
            gw::notify_reloading();
            try {
                // Loaded before anything is stopped, so a refused configuration leaves the running
                // generation untouched. After an accepted one, the next generation reports ready
                // once it has started.
                IngestConfig next = load_ingest_config(path);
                gen.close();
                say(LogPriority::Info, "configuration reloaded");
                return next;
            } catch (const std::exception& e) {
                say(LogPriority::Error,
                    std::string("configuration refused, going on as before: ") + e.what());
                gw::notify_ready();
            }
        }
        gen.round(stop);
    }
    return std::nullopt;
}
}  // namespace

int run_ingest(const std::string& path) {
    const std::atomic<bool>& stop = gw::install_stop_signals(true);
    IngestConfig config;
    try {
        config = load_ingest_config(path);
    } catch (const gw::ConfigError& e) {
        for (const std::string& f : e.faults()) say(LogPriority::Error, f);
        return 1;
    }
    try {
        // Each turn runs one configuration to its end; an empty result means a stop.
        for (std::optional<IngestConfig> next = config; next;)
            next = run_generation(*next, path, stop);
    } catch (const std::exception& e) {
        say(LogPriority::Error, e.what());
        return 1;
    }
    return 0;
}

}  // namespace kovrin::ingest
