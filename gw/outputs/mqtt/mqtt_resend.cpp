/*
 * Checks a request message into a ResendRequest and works the accepted ones off one at a time.
 * request() queues a Job or answers its refusal at once. send(), called once a turn, takes the
 * first job through start(), read() and publish_message() until its range is read and none of its
 * messages is unacknowledged, then answers it. jobs_, inflight_, unacknowledged_ and tokens_ carry
 * the state between turns. lost() has to run when the connection goes: message ids die with the
 * client, and the job must step back to its lowest unacknowledged record.
 */
#include "gw/outputs/mqtt/mqtt_resend.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

#include "gw/core/events/json_line.h"
#include "gw/outputs/mqtt/mqtt_batch.h"
#include "gw/outputs/mqtt/mqtt_outbox.h"
#include "gw/outputs/mqtt/mqtt_session.h"
#include "gw/outputs/mqtt/mqtt_topics.h"
#include "gw/store/history_store.h"

namespace kovrin::gw {

namespace {
const char kShape[] = "refused: the payload must be {\"from\": S, \"to\": E}";

// The level of <prefix>/<level>/resend; false for another topic.
bool resend_level(const std::string& prefix, const std::string& topic, std::string& level) {
    const std::string leaf = "/resend";
    // The strict length test leaves at least one character for the level and keeps prefix and leaf
    // from overlapping. With prefix "gw", "gw/7/resend" has 11 characters against 2 + 1 + 7 = 10,
    // so the level is "7".
    if (topic.size() <= prefix.size() + 1 + leaf.size() ||
        topic.compare(0, prefix.size() + 1, prefix + "/") != 0 ||
        topic.compare(topic.size() - leaf.size(), leaf.size(), leaf) != 0)
        return false;
    level = topic.substr(prefix.size() + 1, topic.size() - prefix.size() - 1 - leaf.size());
    return level.find('/') == std::string::npos;
}

// Nine digits always fit an int. A leading zero is refused, so a device has one spelling: "07"
// fails here, a lone "0" goes on to the parser.
bool device_number(const std::string& level, int& out) {
    int64_t v = 0;
    if (level.size() > 9 || (level.size() > 1 && level[0] == '0') || !parse_seq_number(level, v))
        return false;
    out = static_cast<int>(v);
    return true;
}

// Trailing text, a repeated key or a root that is no object gives false. Nesting beyond the stack
// limit makes JsonCpp throw, hence the try.
bool parse_object(const std::string& payload, Json::Value& doc) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["strictRoot"] = true;
    builder["stackLimit"] = 4;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(payload.data(), payload.data() + payload.size(), &doc, &errors) &&
               doc.isObject();
    } catch (const Json::Exception&) {
        return false;
    }
}

// The range's fault, or empty: two whole numbers and nothing else.
std::string read_range(const Json::Value& doc, ResendRequest& out) {
    for (const auto& key : doc.getMemberNames())
        if (key != "from" && key != "to") return "refused: unknown key " + json_quote(key);
    for (const auto& [key, value] : {std::pair<const char*, int64_t*>{"from", &out.from},
                                     std::pair<const char*, int64_t*>{"to", &out.to}}) {
        // On a const value a missing member reads as null, so an absent key and an explicit null
        // get the same refusal.
        const Json::Value& v = doc[key];
        if (v.isNull()) return std::string("refused: \"") + key + "\" is required";
        // A number written with a fraction parses as a real and fails here: 5 is taken, 5.0 is
        // not.
        const bool whole =
            v.type() == Json::intValue || (v.type() == Json::uintValue && v.isInt64());
        if (!whole) return std::string("refused: \"") + key + "\" must be a sequence number";
        *value = v.asInt64();
    }
    // Set before the range is judged, so a refusal of the range itself still echoes from and to in
    // its answer.
    out.has_range = true;
    const std::string fault = seq_range_fault(out.from, out.to, kMaxSeqRange);
    return fault.empty() ? fault : "refused: " + fault;
}
}  // namespace

// A check runs only if the one before it passed, so refusal names the first fault: device, shape,
// range, then the retain flag. When the topic does not match, out is left as it was.
bool read_resend_request(const std::string& prefix, const std::string& topic,
                         const std::string& payload, bool retained, ResendRequest& out) {
    std::string level;
    if (!resend_level(prefix, topic, level)) return false;
    out = ResendRequest{};
    out.device = level;
    Json::Value doc;
    if (!device_number(level, out.device_id))
        out.refusal = "refused: the device must be a number from 0 to 999999999";
    else if (!parse_object(payload, doc))
        out.refusal = kShape;
    else
        out.refusal = read_range(doc, out);
    // A retained request would be carried out again at every connect.
    if (out.refusal.empty() && retained)
        out.refusal = "refused: a retained request is not carried out";
    return true;
}

std::string resend_result_payload(const ResendRequest& r, uint64_t sent,
                                  const std::string& result) {
    JsonLine obj;
    if (r.has_range)
        obj.num("from", r.from).num("to", r.to);
    else
        obj.raw("from", "null").raw("to", "null");
    return obj.num("sent", static_cast<int64_t>(sent)).str("result", result).text();
}

MqttResend::MqttResend(const MqttConfig& config, std::string history, std::vector<int> devices,
                       MqttSession& session, MqttOutbox& outbox)
    : config_(config),
      history_(std::move(history)),
      devices_(std::move(devices)),
      session_(session),
      outbox_(outbox) {}

// Defined here because the header only declares HistoryStore, and unique_ptr needs the complete
// type to destroy it.
MqttResend::~MqttResend() = default;

bool MqttResend::listens() const { return config_.publishes(MqttTopic::Records); }

// The + matches exactly one level, so the answers on <prefix>/<device>/resend/result do not come
// back through this subscription.
std::string MqttResend::pattern() const { return config_.topic_prefix + "/+/resend"; }

// A refusal may overtake the answers of jobs accepted earlier. kWaiting counts the job under way
// too: with 16 in jobs_, the next request is refused.
void MqttResend::request(const ResendRequest& r) {
    if (!r.refusal.empty()) return answer(r, 0, r.refusal);
    if (std::find(devices_.begin(), devices_.end(), r.device_id) == devices_.end())
        return answer(r, 0, "refused: no meter " + std::to_string(r.device_id));
    if (history_.empty()) return answer(r, 0, "refused: no history is kept");
    if (jobs_.size() >= kWaiting)
        return answer(r, 0, "refused: " + std::to_string(kWaiting) + " resends are waiting");
    Job job;
    job.request = r;
    jobs_.push_back(job);
}

void MqttResend::answer(const ResendRequest& r, uint64_t sent, const std::string& result) {
    // The level is used as it was sent, so a request refused for its device number is still
    // answered beside the topic it came on.
    const std::string topic = config_.topic_prefix + "/" + r.device + "/resend/result";
    outbox_.send({{topic, resend_result_payload(r, sent, result), false}, false});
}

// What the history holds of the range: sent from its lowest row to its
// newest (at the start).
bool MqttResend::start(Job& job) {
    const ResendRequest& r = job.request;
    try {
        if (!store_) store_ = std::make_unique<HistoryStore>(history_, true);
        // Asks for one number with a callback that ignores the row: the call is made for the
        // bounds it returns.
        job.held = store_->by_seq(r.device_id, r.from, r.from, [](const StoredRecord&) {});
    } catch (const HistoryError& e) {
        // Dropped so that the next job opens the history anew.
        store_.reset();
        answer(r, 0, std::string("refused: the history cannot be read: ") + e.what());
        return false;
    }
    // A lowest of 0 is taken as nothing held; moved past newest, it makes next exceed end, and
    // send() goes straight to the answer. A request for 10 to 60 with 40 to 100 held gives next
    // 40, end 60 and read_upto 39.
    if (job.held.lowest == 0) job.held.lowest = job.held.newest + 1;
    job.next = std::max(r.from, job.held.lowest);
    job.end = std::min(r.to, job.held.newest);
    job.read_upto = job.next - 1;
    job.started = true;
    return true;
}

// Works from held as it stands at the end, where read() may have raised lowest since start().
std::string MqttResend::outcome(const Job& job) const {
    std::string out;
    for (const std::string& part : seq_range_missing(job.request.from, job.request.to, job.held))
        out += (out.empty() ? "" : "; ") + part;
    return out.empty() ? "sent" : out;
}

void MqttResend::send(double seconds) {
    // A token is one record. The cap is a tenth of a second's worth, but at least 1, or a low rate
    // could never send: at rate 50 it is 5 and 0.04 s adds 2; at rate 5 it is 1.
    tokens_ = std::min(tokens_ + seconds * config_.rate, std::max(1.0, config_.rate / 10.0));
    while (!jobs_.empty()) {
        Job& job = jobs_.front();
        // start() has already answered a job it fails, so the job is only removed here.
        if (!job.started && !start(job)) {
            jobs_.pop_front();
            continue;
        }
        if (job.next <= job.end) {
            const size_t room = kWindow > unacknowledged_ ? kWindow - unacknowledged_ : 0;
            // A message a record, or a batch of up to batch_records.
            const bool batch = config_.records == RecordForm::Batch;
            // A batch counts as one message in the window, so any room allows a full one, while
            // single records need a place each. With room 30 and 5.7 tokens, 5 single records are
            // read and the fraction stays in the bucket.
            const double rows = batch ? (room > 0 ? config_.batch_records : 0) : double(room);
            const int n = static_cast<int>(
                std::min<double>({rows, tokens_, double(batch ? config_.batch_records : kChunk)}));
            if (n > 0) read(job, n);
            return;
        }
        // At QoS 0 inflight_ stays empty, so there is nothing to wait for.
        if (!inflight_.empty()) return;
        answer(job.request, job.sent, outcome(job));
        jobs_.pop_front();
    }
    store_.reset();
}

std::chrono::steady_clock::time_point MqttResend::deadline() const {
    using Clock = std::chrono::steady_clock;
    if (jobs_.empty()) return Clock::time_point::max();
    const Job& job = jobs_.front();
    if (job.started && job.next > job.end) return Clock::time_point::max();  // acknowledgements
    // Only an acknowledgement makes room in a full window; time alone does not.
    if (unacknowledged_ >= kWindow) return Clock::time_point::max();
    // The time until one whole token is there: 0.5 tokens at rate 50 lack 0.5 / 50 = 10 ms; with 1
    // or more it is now.
    const double missing = std::max(0.0, 1.0 - tokens_) / config_.rate;
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(missing));
}

// Up to `n` rows from job.next on; rows gone meanwhile were pruned.
void MqttResend::read(Job& job, int n) {
    const int64_t last = std::min(job.end, job.next + n - 1);
    std::vector<StoredRecord> rows;
    try {
        store_->by_seq(job.request.device_id, job.next, last,
                       [&rows](const StoredRecord& r) { rows.push_back(r); });
    } catch (const HistoryError&) {
        return;  // tried again at the next turn
    }
    // With next 40 and n 5, finding only rows 42 to 44 moves next and held.lowest to 42. Finding
    // none moves both to 45, so the job still gets on.
    const int64_t first = rows.empty() ? last + 1 : rows.front().seq;
    if (first > job.next) {
        job.held.lowest = std::max(job.held.lowest, first);
        job.next = first;
    }
    publish(job, rows);
}

// The rows in the uplink's record form, as far as the session takes them.
void MqttResend::publish(Job& job, const std::vector<StoredRecord>& rows) {
    for (size_t at = 0; at < rows.size();) {
        const std::vector<StoredRecord> rest(rows.begin() + static_cast<long>(at), rows.end());
        const size_t taken = publish_message(job, rest);
        // job.next already stands at the first row not taken, so the rest is read again in a later
        // turn.
        if (taken == 0) return;
        at += taken;
    }
}

// The leading rows in one message: a batch on an uplink of batches (a
// record message should no batch hold them), else a record message. The
// rows it took (0: the session took none).
size_t MqttResend::publish_message(Job& job, const std::vector<StoredRecord>& rows) {
    const int id = job.request.device_id;
    std::string payload, why;
    size_t taken = 1;
    const bool batch =
        config_.records == RecordForm::Batch && batch_payload(id, rows, payload, taken, why);
    if (!batch) payload = record_payload(rows.front());
    int mid = 0;
    if (!session_.publish(device_topic(config_.topic_prefix, id, batch ? "records" : "record"),
                          payload, config_.qos, false, mid))
        return 0;
    const int64_t last = rows[taken - 1].seq;
    job.next = last + 1;
    tokens_ -= static_cast<double>(taken);
    // Only numbers above read_upto count, so records repeated after lost() are not counted twice:
    // with read_upto 44, a message of 43 to 47 adds 47 - max(44, 42) = 3.
    if (last > job.read_upto) {
        job.sent += static_cast<uint64_t>(last - std::max(job.read_upto, rows.front().seq - 1));
        job.read_upto = last;
    }
    // The acknowledgement is read from the socket later, on this same thread, so entering the id
    // after publish() is early enough.
    if (config_.qos > 0) {
        inflight_[mid] = {rows.front().seq};
        ++unacknowledged_;
    }
    return taken;
}

// An id not recorded here is ignored. The last acknowledgement does not send the answer; the next
// send() finds inflight_ empty and does.
void MqttResend::acknowledged(int mid) {
    const auto it = inflight_.find(mid);
    if (it == inflight_.end()) return;
    unacknowledged_ -= std::min<size_t>(unacknowledged_, 1);
    inflight_.erase(it);
}

// Records after the lowest open one go again even if acknowledged: with messages from 41 and 45
// open and next at 50, next becomes 41. read_upto stays, which keeps the count right.
void MqttResend::lost() {
    if (!jobs_.empty() && !inflight_.empty()) {
        int64_t lowest = jobs_.front().next;
        for (const auto& [mid, c] : inflight_) lowest = std::min(lowest, c.first);
        jobs_.front().next = lowest;
    }
    inflight_.clear();
    unacknowledged_ = 0;
    tokens_ = 0;
}

// The count given is of records published, acknowledged or not. The answers only enter the outbox
// here, so it has to be emptied after this call.
void MqttResend::stop() {
    for (const Job& job : jobs_) answer(job.request, job.sent, "stopped: the run ended");
    jobs_.clear();
    inflight_.clear();
    unacknowledged_ = 0;
    store_.reset();
}

}  // namespace kovrin::gw
