/*
 * Selects the gaps in the meters' records that are due to be asked for, and stores what the
 * gateways answer. due_requests counts a gap as asked in the same statement that returns it, so a
 * request that is never sent still waits out its delay. Topics must pass is_resend_answer before
 * apply_answer, which cuts the ending off without checking it. Answers change the gaps through
 * change_gaps.
 */
#include "ingest/resend.h"

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "gw/core/config/name_rules.h"

namespace kovrin::ingest {

namespace {
// The wait doubles with each ask and stops at an hour. With $1 at 60 it is 60 s after the first
// ask, 120 after the second, 1920 after the sixth and 3600 from the seventh on. The inner limit of
// 12 keeps the power small however often a gap is asked for.
constexpr const char* kDue = R"(
    UPDATE gaps g SET asked_at = now(), asks = g.asks + 1
    FROM meters m
    WHERE m.gateway = g.gateway AND m.device = g.device AND NOT g.lost AND m.resend_topic <> ''
      AND g.seen_at <= now() - make_interval(secs => $1::integer)
      AND (g.asked_at IS NULL OR g.asked_at <= now() - make_interval(
             secs => least(3600, $1::integer * power(2, least(g.asks, 12) - 1))))
    RETURNING g.gateway, g.device, g.from_seq, g.to_seq, m.resend_topic, m.broker)";

const std::string kAnswerEnd = "/resend/result";
const std::string kPruned = "pruned below ";

bool parse_json(const std::string& text, Json::Value& v) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    return text.size() < 4096 &&
           reader->parse(text.data(), text.data() + text.size(), &v, &errors) && v.isObject();
}
}  // namespace

std::string request_payload(const ResendRequest& r) {
    return "{\"from\":" + std::to_string(r.from) + ",\"to\":" + std::to_string(r.to) + "}";
}

std::vector<ResendRequest> due_requests(Pg& db, int resend_after_s) {
    std::vector<ResendRequest> out;
    for (const PgRow& r : db.query(kDue, {std::to_string(resend_after_s)})) {
        ResendRequest q{
            {r[0], std::stoi(r[1])}, r[4], std::stoi(r[5]), std::stoll(r[2]), std::stoll(r[3])};
        // Both ends are included, hence the -1: with a limit of 10, a gap from 100 to 500 is asked
        // for as 100 to 109. The stored gap keeps its full range.
        q.to = std::min(q.to, q.from + kMaxResend - 1);
        out.push_back(q);
    }
    // RETURNING promises no order, so the requests are sorted by meter and then by start.
    std::sort(out.begin(), out.end(), [](const ResendRequest& a, const ResendRequest& b) {
        return std::tie(a.meter, a.from) < std::tie(b.meter, b.from);
    });
    return out;
}

// The topic must be longer than the ending, since the ending alone names no meter.
bool is_resend_answer(const std::string& topic) {
    return topic.size() > kAnswerEnd.size() &&
           topic.compare(topic.size() - kAnswerEnd.size(), kAnswerEnd.size(), kAnswerEnd) == 0;
}

std::string apply_answer(Pg& db, const std::string& topic, const std::string& payload) {
    // <prefix>/<gateway>/<device>/resend/result
    const std::string meter_part = topic.substr(0, topic.size() - kAnswerEnd.size());
    // "p/gw1/7/resend/result" leaves "p/gw1/7", with the last slash at 5 and the one before at 1,
    // so the gateway is gw1 and the device 7. A slash at 0 is refused, as dev_at - 1 would wrap
    // round.
    const size_t dev_at = meter_part.rfind('/');
    if (dev_at == std::string::npos || dev_at == 0) return "not a resend answer topic";
    const size_t gw_at = meter_part.rfind('/', dev_at - 1);
    const std::string gateway =
        meter_part.substr(gw_at == std::string::npos ? 0 : gw_at + 1,
                          dev_at - (gw_at == std::string::npos ? 0 : gw_at + 1));
    const std::string device = meter_part.substr(dev_at + 1);
    if (device.empty() || device.size() > 10 ||
        device.find_first_not_of("0123456789") != device.npos ||
        !gw::name_fault(gateway, gw::kMaxNameLength, true).empty())
        return "not a resend answer topic";
    Json::Value v;
    if (!parse_json(payload, v) || !v["from"].isInt64() || !v["to"].isInt64() ||
        !v["result"].isString())
        return "bad resend answer";
    const int64_t from = v["from"].asInt64(), to = v["to"].asInt64();
    const std::string result = v["result"].asString();
    // Stays 0 for any answer that doesn't start with kPruned, and then nothing is marked lost.
    int64_t below = 0;
    if (result.rfind(kPruned, 0) == 0) {
        // "pruned below K", or "pruned below K; not yet stored past N"
        const std::string rest = result.substr(kPruned.size());
        // Without a semicolon, find gives npos and the whole rest is taken. "120; not yet stored
        // past 300" gives 120.
        const std::string k = rest.substr(0, rest.find(';'));
        if (k.empty() || k.size() > 19 || k.find_first_not_of("0123456789") != k.npos)
            return "bad resend answer";
        below = std::stoll(k);
    }
    const MeterKey meter{gateway, int(std::stoll(device))};
    change_gaps(db, meter, [&](std::vector<Gap>& gaps) {
        if (below > 0) mark_lost(gaps, from, to, below, result);
        // Runs after mark_lost, so gaps just marked lost are passed over. The others get the
        // answer if they share at least one number with it: a gap 5 to 9 matches an answer for 9
        // to 12.
        for (Gap& g : gaps)
            if (!g.lost && g.from <= to && g.to >= from) g.answer = result;
    });
    return {};
}

}  // namespace kovrin::ingest
