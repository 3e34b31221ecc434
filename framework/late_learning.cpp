#include "framework/late_learning.h"

#include <algorithm>
#include <iterator>

namespace kovrin::framework {

namespace {
constexpr uint8_t kException = 0x80;

uint32_t digest(const std::vector<uint8_t>& pdu) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (uint8_t b : pdu) h = (h ^ b) * 16777619u;
    return h;
}
int word(const std::vector<uint8_t>& pdu, size_t at) { return pdu[at] << 8 | pdu[at + 1]; }
}  // namespace

bool LateLearning::answers(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply) {
    if (request.empty() || reply.empty()) return false;
    if (reply[0] == (request[0] | kException)) return true;
    if (reply[0] != request[0]) return false;
    switch (request[0]) {
        case 3:
        case 4:  // a read: its byte count
            return request.size() >= 5 && reply.size() >= 2 && reply[1] == 2 * word(request, 3);
        default:  // a write's echo: its register and value or quantity
            return request.size() >= 5 && reply.size() >= 5 &&
                   std::equal(request.begin() + 1, request.begin() + 5, reply.begin() + 1);
    }
}

void LateLearning::unanswered(int slave, Clock::time_point sent, int64_t timeout_ms,
                              std::vector<uint8_t> pdu) {
    Slave& s = slaves_[slave];
    if (s.open.size() == kOpen) s.open.pop_front();
    s.open.push_back({sent, timeout_ms, std::move(pdu)});
}

void LateLearning::answered(int slave, const std::vector<uint8_t>& pdu) {
    const auto it = slaves_.find(slave);
    if (it != slaves_.end()) it->second.last_reply = digest(pdu);
}

bool LateLearning::stray(int slave, const std::vector<uint8_t>& pdu, Clock::time_point at,
                         const std::vector<uint8_t>* asking) {
    const auto it = slaves_.find(slave);
    if (it == slaves_.end()) return false;
    Slave& s = it->second;
    if (digest(pdu) == s.last_reply || (asking && answers(*asking, pdu))) return false;
    // The newest request it may answer, among those already past their
    // time-out: a request whose own frame went unseen (taken by a read of
    // as many registers) stays open, and would make every later frame look
    // later than it was.
    const auto asked = std::find_if(s.open.rbegin(), s.open.rend(), [&](const Asked& a) {
        return a.sent + ms(a.timeout_ms) < at && a.sent + kBound >= at && answers(a.pdu, pdu);
    });
    if (asked == s.open.rend()) return false;
    const auto late = std::chrono::duration_cast<ms>(at - asked->sent);
    const ms timeout(asked->timeout_ms);
    // Older requests of its kind would have been answered first: their
    // frames went unseen, and would pass for later ones.
    const auto claimed = std::next(asked).base();
    const auto kept = std::remove_if(s.open.begin(), claimed + 1,
                                     [&](const Asked& a) { return answers(a.pdu, pdu); });
    s.open.erase(kept, claimed + 1);
    if (late <= timeout) return false;
    if (at - s.last_late > kQuiet) s.window = ms(0);  // narrowed meanwhile
    s.widest = std::max(s.widest, late);
    s.last_late = at;
    // The silence after a time-out then outlasts it by half.
    const ms wanted = std::min(kBound, late + late / 2 - timeout);
    if (wanted <= s.window) return false;
    s.window = wanted;
    return true;
}

LateLearning::ms LateLearning::window(int slave, Clock::time_point at) const {
    const auto it = slaves_.find(slave);
    if (it == slaves_.end() || at - it->second.last_late > kQuiet) return ms(0);
    return it->second.window;
}

LateLearning::ms LateLearning::widest(int slave) const {
    const auto it = slaves_.find(slave);
    return it == slaves_.end() ? ms(0) : it->second.widest;
}

}  // namespace kovrin::framework
