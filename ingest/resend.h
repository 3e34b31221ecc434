// Asking gateways for what is missing: a gap older than `resend_after_s`
// is asked for on its meter's <prefix>/<device>/resend ({"from", "to"}, at
// most 100,000 records), again with back-off until it is filled; the
// answer on .../resend/result ({"from", "to", "sent", "result"}) that says
// "pruned below K" makes what is below K lost at the source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ingest/ledger.h"
#include "ingest/pg.h"

namespace kovrin::ingest {

constexpr int64_t kMaxResend = 100000;

struct ResendRequest {
    MeterKey meter;
    std::string topic;
    int broker = 0;
    int64_t from = 0, to = 0;
};

// The request's payload.
std::string request_payload(const ResendRequest& r);

// The requests due now, each marked asked (when, how often). The wait
// after the n-th ask is resend_after_s × 2^(n-1), at most an hour.
std::vector<ResendRequest> due_requests(Pg& db, int resend_after_s);

// True for a topic of resend answers.
bool is_resend_answer(const std::string& topic);
// Applies an answer; the reason when it is not one ("" when applied).
std::string apply_answer(Pg& db, const std::string& topic, const std::string& payload);

}  // namespace kovrin::ingest
