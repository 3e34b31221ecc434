// How late each slave of a line answers: a stray frame that answers one of
// the slave's earlier unanswered requests tells how late it came, and the
// slave's late window widens to cover it with a margin, up to a bound. It
// narrows back after an hour without a late frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace kovrin::framework {

class LateLearning {
public:
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;
    static constexpr ms kBound{30000};
    static constexpr std::chrono::hours kQuiet{1};

    // An exchange of `slave` whose request `pdu` went out at `sent` and took
    // no answer: its answer may still come.
    void unanswered(int slave, Clock::time_point sent, int64_t timeout_ms,
                    std::vector<uint8_t> pdu);
    // The reply `pdu` taken as the answer of `slave`: a repeat of it teaches
    // nothing.
    void answered(int slave, const std::vector<uint8_t>& pdu);
    // A stray frame of `slave` (its PDU) that came at `at`, while `asking` was
    // under way (null: none). A frame that answers `asking` may be its own
    // answer out of place; one that answers an earlier unanswered request
    // tells how late that answer came. True when it widened the window.
    bool stray(int slave, const std::vector<uint8_t>& pdu, Clock::time_point at,
               const std::vector<uint8_t>* asking);
    // The slave's late window at `at`: zero when none was learned or the
    // slave has been quiet for an hour.
    ms window(int slave, Clock::time_point at) const;
    // The latest answer seen from the slave, from its request.
    ms widest(int slave) const;

    // Whether `reply` can be the answer to `request` (both PDUs).
    static bool answers(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply);

private:
    struct Asked {
        Clock::time_point sent;
        int64_t timeout_ms;
        std::vector<uint8_t> pdu;
    };
    struct Slave {
        std::deque<Asked> open;  // oldest first
        uint32_t last_reply = 0;
        ms window{0};
        ms widest{0};
        Clock::time_point last_late{};
    };
    static constexpr size_t kOpen = 8;
    std::map<int, Slave> slaves_;
};

}  // namespace kovrin::framework
