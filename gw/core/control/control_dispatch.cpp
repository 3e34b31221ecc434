/*
 * Takes request lines from the socket thread, has the meters' line threads carry them out and
 * collects the answers without waiting. start() answers at once or records a Pending in pending_
 * and hands it over; the line's callback calls finish(), which stores the answer and rings the
 * bell, and reply() then fetches it. Both threads share a Pending: its mutex guards `done` and
 * `answer`, while the other fields are set before the hand-over and stay as they are. pending_
 * itself has no lock, so start() must stay on one thread.
 */
#include "gw/core/control/control_dispatch.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "gw/core/control/control_feed.h"
#include "gw/core/control/control_protocol.h"
#include "gw/core/gateway.h"
#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

// The lock is held through the write, so cut() cannot return while a line thread is still using
// the descriptor. Without it the number could be closed, and reused for another file, in mid-ring.
void ControlBell::ring() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t one = 1;
    // A full counter is readable already.
    if (fd_ >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
    }
}

void ControlBell::cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = -1;
}

// Held by shared_ptr from pending_, the asker and the line's callback, so a line can finish a
// request that its asker has given up. The bell is shared for the same reason.
struct ControlDispatch::Pending {
    std::mutex mutex;
    bool done = false;
    std::string answer;
    int device = 0;
    std::chrono::milliseconds deadline{0};
    Clock::time_point until;
    std::shared_ptr<ControlBell> bell;

    void finish(std::string a) {
        {
            // The answer and `done` change under one lock, so a reader who sees `done` sees the
            // whole answer. The block ends before the ring, so the woken thread need not wait for
            // this mutex.
            std::lock_guard<std::mutex> lock(mutex);
            answer = std::move(a);
            done = true;
        }
        bell->ring();
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
};

namespace {
std::string refused(const std::string& why) {
    ControlAnswer a;
    a.error = why;
    return answer_line(a, false);
}

// What a request does on the meter's line thread.
std::string carry_out(Meter& meter, const ControlRequest& r) {
    ControlAnswer a;
    // Stays true for a failed read or a missing cycle as well: those are told in reply.failure and
    // no_cycle, while refused() fills `error`.
    a.ok = true;
    if (r.op == ControlRequest::Read) {
        const ModbusReply got = meter.read_registers(r.first, r.count);
        if (got.kind == ModbusReply::Ok)
            a.words = got.words;
        else
            a.reply.failure = got.error.empty() ? "no reply" : got.error;
        return answer_line(a, true);
    }
    // The runner polls anyway: --poll asks for a cycle of the meter's own
    // that is still fresh.
    if (r.poll && meter.state() != "fresh") {
        const std::string failure = meter.last_failure();
        a.no_cycle = "the running meter is " + meter.state() +
                     (failure.empty() ? "" : " (last failure: " + failure + ")");
        return answer_line(a, false);
    }
    a.reply = meter.control(r.code, r.body);
    return answer_line(a, false);
}
}  // namespace

std::string canonical_file(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

ControlDispatch::ControlDispatch(Gateway& gw, const std::string& config_file,
                                 std::shared_ptr<ControlBell> bell, const ControlFeed& feed)
    : gw_(gw), config_(canonical_file(config_file)), bell_(std::move(bell)), feed_(feed) {}

ControlDispatch::~ControlDispatch() = default;

std::string ControlDispatch::refusal(const std::string& line, ControlRequest& r) const {
    std::string why;
    if (!parse_request(line, r, why)) return refused(why);
    // config_ went through canonical_file and this compares plain text, so r.config must be in
    // that form here. An empty one skips the check.
    if (!r.config.empty() && r.config != config_)
        return refused("this runner runs " + config_ + ", not " + r.config);
    if (!meter_request(r)) return {};
    if (!gw_.meter(r.device))
        return refused("no meter " + std::to_string(r.device) + " in the configuration");
    if (r.op == ControlRequest::Control)
        if (const std::string fault = write_body_fault(r.code, r.body); !fault.empty())
            return refused(fault);
    // Tested last, so a faulty request is told its own fault even while the runner reloads.
    if (!gw_.polling())
        return refused("busy: the runner is not polling (starting, reloading or stopping)");
    return {};
}

ControlDispatch::Started ControlDispatch::start(const std::string& line, const std::string& asker) {
    ControlRequest r;
    if (std::string no = refusal(line, r); !no.empty()) return {std::move(no), nullptr};
    if (r.op == ControlRequest::Status) return {feed_.status_line(), nullptr};
    if (r.op == ControlRequest::Subscribe) return {{}, nullptr, false, true};
    // A reference into the map, so that the assignment below replaces the entry; a meter's first
    // request finds a null one.
    std::shared_ptr<Pending>& last = pending_[r.device];
    if (last && !last->finished()) {
        // With a deadline of 5000 ms, a second request 2 s after the first is put off with
        // `later`; after 6 s it is refused, and so are further ones until the first finishes.
        if (Clock::now() < last->until) return {{}, nullptr, true};
        return {refused("busy: an earlier request to meter " + std::to_string(r.device) +
                        " still waits for its line"),
                nullptr};
    }
    const auto p = std::make_shared<Pending>();
    p->device = r.device;
    p->deadline = request_deadline(gw_.config(), r.device);
    p->until = Clock::now() + p->deadline;
    p->bell = bell_;
    last = p;
    hand_to_line(r, p, asker);
    return {{}, p};
}

void ControlDispatch::hand_to_line(const ControlRequest& r, const std::shared_ptr<Pending>& p,
                                   const std::string& asker) {
    // A control body that decodes as a write goes through gw_.write, which also takes the asker;
    // reads and other control codes run carry_out on the line.
    const auto write = r.op == ControlRequest::Control ? plugin_tables::decode_write(r.code, r.body)
                                                       : std::nullopt;
    if (write) {
        gw_.write(
            r.device, *write,
            [p](const WriteResult& w) {
                ControlAnswer a;
                a.ok = true;
                a.reply = w.reply;
                p->finish(answer_line(a, false));
            },
            asker);
        return;
    }
    // p and r are captured by value because the line may run this after start() has returned and
    // its locals are gone.
    gw_.on_line(r.device, [p, r](Meter& meter) {
        // An exception becomes an answer; otherwise the request would stay unfinished and block
        // later ones to this meter.
        try {
            p->finish(carry_out(meter, r));
        } catch (const std::exception& e) {
            p->finish(refused(std::string("the device failed: ") + e.what()));
        }
    });
}

std::optional<std::string> ControlDispatch::reply(Pending& p, bool stopping) {
    std::lock_guard<std::mutex> lock(p.mutex);
    // Looked at first, so that a finished answer is delivered even if the runner is stopping or
    // the deadline has passed.
    if (p.done) return p.answer;
    // Once the lines have ended, a request they did not take never runs.
    if (stopping || !gw_.polling())
        return refused(
            "busy: the runner stopped polling (reloading or stopping) before the request was "
            "carried out");
    // Passing the deadline does not withdraw the request. Its Pending stays in pending_, which is
    // how start() knows that the meter is still busy.
    if (Clock::now() >= p.until)
        return refused("timed out after " + std::to_string(p.deadline.count()) +
                       " ms: the request still waits on meter " + std::to_string(p.device) +
                       "'s line and may yet be carried out");
    return std::nullopt;
}

ControlDispatch::Clock::time_point ControlDispatch::until(const Pending& p) { return p.until; }

}  // namespace kovrin::gw
