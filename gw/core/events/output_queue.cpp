/*
 * Gives one output a bounded queue and a thread of its own, so that a slow output does not hold up
 * the publisher. push adds events under mutex_; run takes all that wait as one batch and writes
 * them with the lock released. Ending has two steps, ask_finish with wait_finished and then stop,
 * and in both the thread empties the queue first. The bus is told of events queued and handled,
 * which is what its flush waits on.
 */
#include "gw/core/events/output_queue.h"

#include <algorithm>
#include <iterator>

namespace kovrin::gw {

namespace {
// How often a wait for a finish looks whether the output is stuck.
constexpr std::chrono::milliseconds kLook(10);
}  // namespace

OutputQueue::OutputQueue(Output& out, const OutputOptions& options, EventBus& bus, size_t limit)
    : out_(out),
      options_(options),
      bus_(bus),
      limit_(options.queue > 0 ? options.queue : limit),
      thread_([this] { run(); }) {}

OutputQueue::~OutputQueue() {
    // After stop the thread is joined or detached and no longer joinable. Otherwise this waits
    // without limit for the queue to empty.
    if (thread_.joinable()) stop(Clock::time_point::max());
}

bool OutputQueue::push(const Event& e) {
    if (!options_.wants(e.kind())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return push_locked(e);
}

void OutputQueue::push(const std::vector<Event>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Event& e : events)
        if (options_.wants(e.kind())) push_locked(e);
}

// The caller holds mutex_. Events are still taken while the thread is stopping, since it drains
// the queue before it ends; after that nobody would write them.
bool OutputQueue::push_locked(const Event& e) {
    if (stopping_ && ended_flag_) return false;
    if (queue_.size() >= limit_) {
        ++dropped_;
        // Lost history records are counted apart, for run to report later; publishing from here
        // would take locks already held.
        if (options_.keeps_records && e.is<HistoryBody>() && !e.reloaded) ++unsaid_records_;
        return false;
    }
    bus_.queued();
    queue_.push_back(e);
    wake_.notify_one();
    return true;
}

uint64_t OutputQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

namespace {
uint64_t records_in(const std::deque<Event>& events) {
    uint64_t n = 0;
    for (const Event& e : events) n += e.is<HistoryBody>() && !e.reloaded;
    return n;
}
}  // namespace

uint64_t OutputQueue::records_held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A batch being written has left queue_, so its records are added from in_hand_.
    return in_hand_ + records_in(queue_);
}

// Call without mutex_: the bus pushes the error to its outputs, this one possibly among them, and
// that push locks mutex_.
void OutputQueue::say_lost(uint64_t records) {
    if (records == 0) return;
    bus_.publish(Event(0, ErrorBody{options_.name + " could not take " + std::to_string(records) +
                                    " records: its queue was full"}));
}

template <class Call>
void OutputQueue::call(std::unique_lock<std::mutex>& lock, Call&& what) {
    // busy_since_ lets wait_finished see how long the output has been inside a call; the zero time
    // means it is in none. The lock is released so that pushes go on meanwhile.
    busy_since_ = Clock::now();
    lock.unlock();
    what();
    lock.lock();
    busy_since_ = {};
}

void OutputQueue::run() {
    const auto period = options_.tick;
    auto next_tick = Clock::now() + period;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto woken = [this] {
        return !queue_.empty() || stopping_ || (finishing_ && !finished_);
    };
    for (;;) {
        const bool ticking = period.count() > 0 && !finished_;
        // Reached just with an empty queue, so that events queued before the finish are written
        // ahead of it. The loop then goes on and takes what other outputs publish while they
        // finish.
        if (queue_.empty() && finishing_ && !finished_) {
            call(lock, [this] { out_.finish(); });
            finished_ = true;
            ended_.notify_all();
            continue;
        }
        if (queue_.empty() && stopping_) break;
        // An empty write is the tick. Each batch also moves next_tick on, so ticks come after a
        // full period without events.
        if (queue_.empty() && ticking && Clock::now() >= next_tick) {
            call(lock, [this] { out_.write({}); });
            next_tick = Clock::now() + period;
            continue;
        }
        if (queue_.empty()) {
            if (ticking)
                wake_.wait_until(lock, next_tick, woken);
            else
                wake_.wait(lock, woken);
            continue;
        }
        // Set under the same lock that empties the queue, so that records_held misses no record in
        // between.
        in_hand_ = records_in(queue_);
        std::vector<Event> batch(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
        queue_.clear();
        const uint64_t lost = unsaid_records_;
        unsaid_records_ = 0;
        call(lock, [&] {
            say_lost(lost);
            out_.write(batch);
        });
        in_hand_ = 0;
        next_tick = Clock::now() + period;
        lock.unlock();
        // After the write, so that EventBus::flush waits for events to be written and not just
        // taken from the queue.
        bus_.handled(batch.size());
        lock.lock();
    }
    // Losses during the last batch have no later round to report them.
    const uint64_t lost = unsaid_records_;
    unsaid_records_ = 0;
    lock.unlock();
    say_lost(lost);
    lock.lock();
    ended_flag_ = true;
    ended_.notify_all();
}

void OutputQueue::ask_finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    wake_.notify_all();
}

bool OutputQueue::wait_finished(Clock::time_point until, Clock::duration stuck) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (finished_) return true;
        const auto now = Clock::now();
        if (now >= until) return false;
        // With the 250 ms that EventBus::finish passes, a call begun 250 ms ago ends the wait
        // early. Nothing signals that moment, hence the short waits of kLook below.
        if (busy_since_ != Clock::time_point{} && now - busy_since_ >= stuck) return false;
        ended_.wait_until(lock, std::min(until, now + kLook));
    }
}

// False means the thread was detached and still uses this object, so the caller must keep it
// alive; EventBus::finish releases such queues into left_ for that reason.
bool OutputQueue::stop(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    const auto set = [this] { return ended_flag_; };
    bool ended = true;
    if (until != Clock::time_point::max())
        ended = ended_.wait_until(lock, until, set);
    else
        ended_.wait(lock, set);
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();
    return ended;
}

}  // namespace kovrin::gw
