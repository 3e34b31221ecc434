/*
 * Reads a run of holding registers from one configured meter and prints them as a table or one
 * JSON line. The options are checked before the configuration is loaded; then the meter is chosen,
 * and its route decides between asking the runner's control socket and opening the line here. Both
 * ways hand back a ReadResult, so the exit status and the printing do not depend on the way taken.
 * Configuration faults and requests the runner does not accept are thrown to guarded() instead.
 */
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/line_settings.h"
#include "framework/line_transport.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/control_client.h"
#include "gw/commands/data_stream.h"
#include "gw/core/events/json_line.h"

namespace kovrin::gw {

using namespace framework;

namespace {
const char kUsage[] =
    "usage: kovrin-gw read --config FILE [--device ID] --register R --count N [--json]\n"
    "\n"
    "Reads N holding registers (function 3) from register R of one meter of the\n"
    "configuration and prints them, one a line: register, hex, decimal. While a\n"
    "runner holds the meter's port the read goes through its control socket,\n"
    "between its polls; otherwise over the port itself. Exit status 1 when no\n"
    "reply came (or the meter is not reached), 3 when the meter sent an\n"
    "exception reply.\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON)\n"
    "  --device ID     the meter (may be left out when there is only one)\n"
    "  --register R    the first register, 0 to 65535 (decimal or 0x hex)\n"
    "  --count N       how many registers, 1 to 125\n"
    "  --json          the registers as one JSON object (with \"ts\", as every event)\n";

// The words, or why there are none.
struct ReadResult {
    std::vector<uint16_t> words;
    // Empty means the read succeeded: read_command tests this and not the words, so a failed read
    // must put some text here.
    std::string failure;
};

ReadResult read_directly(const MeterConfig& meter, int first, int count) {
    LineSettings s;
    int retries = 0;
    if (const std::string why = read_line_settings(meter.settings, s, retries); !why.empty())
        throw ConfigError("meter " + std::to_string(meter.device_id) + ": " + why);
    // The port is a field of the meter beside its settings, so it has to be filled in before the
    // transport is made from `s`.
    s.port = meter.port;
    std::string why;
    auto line = make_line_transport(s, why);
    if (!line) throw ConfigError("meter " + std::to_string(meter.device_id) + ": " + why);
    const ModbusReply r = line->read_registers(first, count);
    if (r.kind == ModbusReply::Ok) return {r.words, {}};
    // A failure without text would pass for success in read_command, hence the stand-by wording.
    return {{}, r.error.empty() ? "no reply" : r.error};
}

// ReadResult carries only text, so the kind of failure is told from its wording, anywhere in the
// string. If that wording changes where the text is made, the exit status turns from kExitRefused
// to kExitFailed.
bool exception_reply(const std::string& failure) {
    return failure.find("exception reply ") != std::string::npos;
}

// The words from the runner that holds the meter's line.
ReadResult read_through_runner(const MeterRoute& route, const std::string& config_file,
                               const GwConfig& config, const MeterConfig& meter, int first,
                               int count) {
    ControlRequest request;
    request.op = ControlRequest::Read;
    request.device = meter.device_id;
    request.first = first;
    request.count = count;
    const ControlAnswer a = ask_runner(route.socket, request, config_file, config);
    // Two levels of failure: a request that was not carried out is thrown, while the meter's own
    // failure is returned and can still be told apart as an exception reply.
    if (!a.ok) throw std::runtime_error(a.error);
    return {a.words, a.reply.failure};
}

// The words as one JSON line, or as a table of register, hex and decimal.
void print_words(FILE* out, bool json, int device_id, int first, const std::vector<uint16_t>& got) {
    const int count = static_cast<int>(got.size());
    if (json) {
        std::string words = "[";
        // Words 7 and 300 give "[7,300"; the bracket is closed where the array is added to the
        // line.
        for (size_t i = 0; i < got.size(); ++i) words += (i ? "," : "") + std::to_string(got[i]);
        JsonLine line;
        line.str("event", "read")
            .num("device_id", device_id)
            .str("ts", iso_time(std::chrono::system_clock::now()))
            .num("register", first)
            .num("count", count)
            .raw("words", words + "]");
        std::fprintf(out, "%s\n", line.text().c_str());
    } else {
        std::fprintf(out, "register  hex     decimal\n");
        // Rows are numbered by position: with `first` 100, a second word of 258 prints as 101,
        // 0x0102, 258.
        for (int i = 0; i < count; ++i)
            std::fprintf(out, "%-8d  0x%04x  %u\n", first + i, got[i],
                         static_cast<unsigned>(got[i]));
    }
}
}  // namespace

int read_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "device", "register", "count"}, {"json"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        if (!opt.has("register")) throw UsageError("--register is required");
        if (!opt.has("count")) throw UsageError("--count is required");
        const int first = static_cast<int>(opt.number("register", 0, 0, 65535));
        const int count = static_cast<int>(opt.number("count", 0, 1, kMaxReadCount));
        // Register 65535 with count 1 sums to 65536 and passes; with count 2 it would run past the
        // last register.
        if (first + count > 65536) throw UsageError("--register and --count end beyond 65535");
        // Called for its range check alone, before the configuration is loaded; the meter itself
        // is picked from `opt` later.
        opt.number("device", -1, 0, INT32_MAX);

        const GwConfig config = load_config(opt.get("config"));
        FILE* out = take_data_stream();
        const MeterConfig& meter = chosen_meter(config, opt);
        const MeterRoute route = route_to(opt.get("config"), config, meter);
        const ReadResult got =
            route.kind == MeterRoute::Socket
                ? read_through_runner(route, opt.get("config"), config, meter, first, count)
                : read_directly(meter, first, count);
        if (!got.failure.empty()) {
            std::fprintf(stderr, "kovrin-gw: meter %d: %s\n", meter.device_id, got.failure.c_str());
            return int(exception_reply(got.failure) ? kExitRefused : kExitFailed);
        }
        // The words carry no register numbers of their own, so a reply of another length is
        // refused rather than printed against registers it may not belong to.
        if (got.words.size() != static_cast<size_t>(count))
            throw std::runtime_error("a reply of " + std::to_string(got.words.size()) +
                                     " registers, " + std::to_string(count) + " asked for");
        print_words(out, opt.has("json"), meter.device_id, first, got.words);
        finish_data(out, "the registers");
        return int(kExitOk);
    });
}

}  // namespace kovrin::gw
