#include "ingest/ingest_run.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "framework/backoff.h"
#include "gw/core/config/config.h"
#include "gw/core/process/service_notify.h"
#include "gw/core/process/stop_signal.h"
#include "ingest/broker_link.h"
#include "ingest/resend.h"
#include "ingest/store_writer.h"

namespace kovrin::ingest {

namespace {
using Clock = std::chrono::steady_clock;
using gw::log_line;
using gw::LogPriority;

constexpr size_t kQueueCapacity = 200000;
constexpr auto kResendRound = std::chrono::seconds(1);
constexpr auto kPruneRound = std::chrono::hours(1);
constexpr auto kDrainTime = std::chrono::seconds(5);

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void say(LogPriority p, const std::string& text) { log_line(stderr, p, "kovrin-ingest: " + text); }

// Sleeps for `d` unless a stop comes first; false on a stop.
bool wait_unless_stopped(const std::atomic<bool>& stop, Clock::duration d) {
    const auto until = Clock::now() + d;
    while (!stop && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !stop;
}

// Writes the batch, waiting out a database that is away until `give_up`.
bool write_batch(StoreWriter& writer, const std::vector<Message>& batch,
                 const std::atomic<bool>& stop,
                 Clock::time_point give_up = Clock::time_point::max()) {
    framework::Backoff backoff(std::chrono::milliseconds(250), std::chrono::seconds(5));
    bool said = false;
    for (;;) {
        try {
            writer.write(batch);
            if (said) say(LogPriority::Info, "PostgreSQL is back");
            return true;
        } catch (const PgError& e) {
            if (!said) say(LogPriority::Warning, std::string(e.what()) + "; trying again");
            said = true;
        }
        if (Clock::now() >= give_up || !wait_unless_stopped(stop, backoff.next())) return false;
    }
}

class Generation {
public:
    explicit Generation(const IngestConfig& c)
        : config_(c), queue_(kQueueCapacity), writer_(c.postgres) {}
    ~Generation() { close(); }

    // Connects to the store (waiting for it) and the brokers; false on a stop.
    bool start(const std::atomic<bool>& stop) {
        framework::Backoff backoff(std::chrono::milliseconds(250), std::chrono::seconds(5));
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
        return true;
    }

    // One round: a batch written, requests for old gaps, pruning.
    void round(const std::atomic<bool>& stop) {
        const auto batch =
            queue_.pop(size_t(config_.batch_records), std::chrono::milliseconds(config_.batch_ms));
        if (!batch.empty()) write_batch(writer_, batch, stop);
        const auto now = Clock::now();
        if (now - last_resend_ >= kResendRound) {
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
        if (closed_) return;
        closed_ = true;
        queue_.close();
        links_.clear();
        const std::atomic<bool> no_stop{false};
        const auto give_up = Clock::now() + kDrainTime;
        for (auto rest = queue_.pop(size_t(config_.batch_records), std::chrono::milliseconds(0));
             !rest.empty();
             rest = queue_.pop(size_t(config_.batch_records), std::chrono::milliseconds(0)))
            if (!write_batch(writer_, rest, no_stop, give_up)) {
                say(LogPriority::Warning,
                    "the store is away: records taken last are asked for again");
                break;
            }
    }

private:
    void ask_for_gaps() {
        try {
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
    std::vector<std::unique_ptr<BrokerLink>> links_;
    Clock::time_point last_resend_ = Clock::now(), last_prune_{};
    bool closed_ = false;
};

// Runs one configuration until a stop (nothing) or an accepted reload.
std::optional<IngestConfig> run_generation(const IngestConfig& config, const std::string& path,
                                           const std::atomic<bool>& stop) {
    Generation gen(config);
    if (!gen.start(stop)) return std::nullopt;
    gw::notify_ready();
    gw::Watchdog watchdog(1);
    while (!stop) {
        watchdog.alive(0);
        if (gw::take_reload()) {
            gw::notify_reloading();
            try {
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
        for (std::optional<IngestConfig> next = config; next;)
            next = run_generation(*next, path, stop);
    } catch (const std::exception& e) {
        say(LogPriority::Error, e.what());
        return 1;
    }
    return 0;
}

}  // namespace kovrin::ingest
