#include "gw/core/line/round_estimate.h"

#include <algorithm>

#include "framework/endpoint.h"
#include "framework/framing.h"
#include "framework/line.h"
#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

namespace {
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kReadRequestPdu = 5;  // function, first register, count
constexpr int kReadReplyPdu = 2;    // function, byte count; then the registers
// The closing short read of a round that proves its last cycle quiet.
constexpr int kProofRegisters = 3;

int setting(const Json::Value& settings, const char* key, int fallback) {
    const Json::Value& v = settings[key];
    return v.isNumeric() ? v.asInt() : fallback;
}

// What one meter's exchanges cost on its line.
struct ExchangeCost {
    microseconds per_byte{0};  // zero where the stream is no serial line
    microseconds gap{0};       // the silence that ends a frame
    microseconds pause{0};
    int framing_bytes = 0;  // header and checksum of each frame
    milliseconds timeout{1000};
    int tries = 1;

    explicit ExchangeCost(const MeterConfig& m) {
        const Json::Value& s = m.settings;
        framework::Endpoint where;
        if (!framework::parse_endpoint(m.port, where).empty())
            where.kind = framework::Endpoint::Serial;
        const framework::FrameFacts& facts = framework::frame_facts(where.kind);
        framing_bytes = static_cast<int>(facts.header_length + facts.checksum_length);
        const std::string parity = s["parity"].isString() ? s["parity"].asString() : "N";
        const int bits =
            1 + setting(s, "data_bits", 8) + (parity == "N" ? 0 : 1) + setting(s, "stop_bits", 1);
        const int baud = std::max(setting(s, "baud", 9600), 1);
        const microseconds char_time(int64_t(bits) * 1000000 / baud);
        if (where.kind != framework::Endpoint::Tcp) per_byte = char_time;
        if (facts.silence_ends_frame) gap = baud > 19200 ? microseconds(1750) : char_time * 7 / 2;
        pause = milliseconds(setting(s, "pause_ms", 0));
        timeout = milliseconds(std::max(setting(s, "timeout_ms", 1000), 1));
        tries = 1 + std::max(setting(s, "retries", 0), 0);
    }

    // A read of `count` registers that is answered.
    microseconds read(int count) const {
        const int request = framing_bytes + kReadRequestPdu;
        const int reply = framing_bytes + kReadReplyPdu + 2 * count;
        return pause + per_byte * request + gap + kSlaveTurnaround + per_byte * reply + gap;
    }
    // A cycle's first read that meets no reply, each try: the request, the
    // time-out and the late window after it.
    microseconds silent() const {
        const int request = framing_bytes + kReadRequestPdu;
        const microseconds once =
            pause + per_byte * request + timeout + framework::Line::late_window(timeout.count());
        return once * tries;
    }
};

microseconds cycle(const ExchangeCost& cost) {
    microseconds total{0};
    for (size_t i = 0; i < plugin_tables::kCycleReadCount; ++i)
        total += cost.read(plugin_tables::kCycleReads[i].count);
    return total;
}
}  // namespace

RoundEstimate estimate_round(const std::vector<MeterConfig>& line, bool prove_quiet) {
    RoundEstimate out;
    microseconds worst{0};  // what one meter silent adds at most
    for (const MeterConfig& m : line) {
        const ExchangeCost cost(m);
        const microseconds answered = cycle(cost);
        out.answered += answered;
        worst = std::max(worst, cost.silent() - answered);
    }
    if (prove_quiet && !line.empty())
        out.answered += ExchangeCost(line.back()).read(kProofRegisters);
    out.one_silent = out.answered + worst;
    return out;
}

}  // namespace kovrin::gw
