#include "gw/core/line/round_estimate.h"

#include <algorithm>

#include "framework/endpoint.h"
#include "framework/line.h"
#include "framework/line_settings.h"
#include "gw/core/plugin/plugin_tables.h"

namespace kovrin::gw {

namespace {
using std::chrono::microseconds;

// A read request on RTU: slave, function, first, count, CRC.
constexpr int64_t kRequestBytes = 8;
// A read reply: slave, function, byte count, the words, CRC.
constexpr int64_t kReplyBytes = 5;
// What an exchange costs beyond its frames and silences: the wake-ups, the
// device's work between reads. Measured on the simulator.
constexpr microseconds kExchangeWork(300);
// A Modbus TCP exchange on a local network, frames and all.
constexpr microseconds kTcpExchange(1000);
// The read that proves a round's last cycle quiet.
constexpr int kProofCount = 3;

struct Timing {
    bool rtu = true;
    microseconds character{0};
    microseconds silence{0};  // the 3.5 characters that end a frame
    microseconds pause{0};
    int tries = 1;
    std::chrono::milliseconds timeout{1000};
};

Timing timing_of(const MeterConfig& m) {
    framework::LineSettings s;
    int retries = 0;
    // A meter whose settings fail their checks is estimated with the defaults.
    if (!framework::read_line_settings(m.settings, s, retries).empty()) {
        s = framework::LineSettings{};
        retries = 0;
    }
    Timing t;
    t.rtu = !framework::is_network_port(m.port) || m.port.rfind("rtu+tcp://", 0) == 0;
    const int64_t bits =
        1 + s.serial.data_bits + (s.serial.parity == 'N' ? 0 : 1) + s.serial.stop_bits;
    t.character = microseconds(bits * 1000000 / std::max(s.serial.baud, 1));
    t.silence = s.serial.baud > 19200 ? microseconds(1750) : t.character * 7 / 2;
    t.pause = std::chrono::milliseconds(s.pause_ms);
    t.tries = 1 + retries;
    t.timeout = std::chrono::milliseconds(s.response_timeout_ms);
    return t;
}

// One read of `count` registers: the silence before the request, the
// request, the slave's turn-around (a silence), the reply.
microseconds exchange(const Timing& t, int count) {
    if (!t.rtu) return t.pause + kTcpExchange;
    return t.silence * 2 + t.pause + kExchangeWork +
           t.character * (kRequestBytes + kReplyBytes + 2 * count);
}
}  // namespace

RoundEstimate estimate_round(const GwConfig& config, const std::string& line) {
    RoundEstimate e{line, {}, microseconds(0), microseconds(0)};
    const MeterConfig* last = nullptr;
    for (const MeterConfig& m : config.meters) {
        if (framework::line_name(m.port) != line) continue;
        const Timing t = timing_of(m);
        for (const auto& r : plugin_tables::kCycleReads) e.answering += exchange(t, r.count);
        const auto late = framework::Line::late_window(t.timeout.count());
        e.per_silent = std::max(
            e.per_silent, std::chrono::duration_cast<microseconds>((t.timeout + late) * t.tries));
        e.meters.push_back(m.device_id);
        last = &m;
    }
    if (last && config.prove_quiet) e.answering += exchange(timing_of(*last), kProofCount);
    return e;
}

std::vector<RoundEstimate> estimate_rounds(const GwConfig& config) {
    std::vector<RoundEstimate> out;
    for (const MeterConfig& m : config.meters) {
        const std::string line = framework::line_name(m.port);
        if (std::none_of(out.begin(), out.end(),
                         [&](const RoundEstimate& e) { return e.line == line; }))
            out.push_back(estimate_round(config, line));
    }
    return out;
}

}  // namespace kovrin::gw
