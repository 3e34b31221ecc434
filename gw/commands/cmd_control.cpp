/*
 * Sends one control code to one meter and turns the reply into printed text and an exit status.
 * The command line is checked into an Asked before the configuration is loaded, then the route
 * decides who does the exchange: a running runner over its socket, or a Gateway built in this
 * process. Both ways return an optional ControlReply, empty when the poll asked for first
 * completed no cycle. For write codes the reply is also judged by write_end, whose state, text and
 * status feed the printers and the exit status; for other codes the result number alone decides.
 */
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "framework/adu.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/control_client.h"
#include "gw/commands/data_stream.h"
#include "gw/core/control/control_protocol.h"
#include "gw/core/events/json_line.h"
#include "gw/core/gateway.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/plugin/report_values.h"
#include "gw/outputs/event_lines.h"

namespace kovrin::gw {

namespace {
const char kUsage[] =
    "usage: kovrin-gw control --config FILE --code N [--device ID]\n"
    "                         [--words W,W,...] [--text TEXT] [--poll] [--json] [--raw]\n"
    "\n"
    "Sends one control code to one meter of the configuration and prints the\n"
    "reply. Writes (206, 210) are carried out on the line and their outcome\n"
    "read back: exit status 0 when confirmed, 3 when the meter refused it\n"
    "(another echo, or an exception reply), 1 when it went unanswered, 2 when\n"
    "it was not sent (a body the write cannot take).\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON)\n"
    "  --device ID    the meter (may be left out when there is only one)\n"
    "  --code N       the control code: 206 write one register (--words REG,VALUE),\n"
    "                 210 write registers (--words FIRST,V1,V2,...), 310 signal query\n"
    "                 (--text JSON), 320, 801 value report, any other: last write's outcome\n"
    "  --words LIST   the body as 16-bit words, 0 to 65535 (decimal or 0x hex),\n"
    "                 comma separated; 210 takes at most 123 values\n"
    "  --text TEXT    the body as text\n"
    "  --poll         run one poll cycle first (so that 801 has values to report);\n"
    "                 exit status 1 with the reason when it completes no cycle\n"
    "  --json         the reply as one JSON object (with \"ts\", as every event)\n"
    "  --raw          801: the report's exact text, as it is when standard output\n"
    "                 is not a terminal (on a terminal: a table of labelled values)\n";

// The reason of the last failed exchange.
struct LastError : Output {
    // Each error overwrites the one before, so after a batch with several errors `text` holds the
    // message of the last. Events of other kinds leave it as it is.
    void write(const std::vector<Event>& batch) override {
        for (const Event& e : batch)
            if (const auto* err = e.as<ErrorBody>()) text = err->message;
    }
    std::string text;
};

// Each item adds two bytes to the body in the byte order of this machine, so on a little-endian
// host "1,258" becomes 01 00 02 01. An item that does not parse or lies out of range throws a
// usage error naming it.
std::vector<unsigned char> parse_words(const std::string& list) {
    std::vector<unsigned char> body;
    std::stringstream in(list);
    std::string item;
    // getline yields no item for an empty list, so a command without --words ends up with an empty
    // body. A trailing comma adds no item either.
    while (std::getline(in, item, ',')) {
        long long v = 0;
        if (!parse_integer(item, 0, 65535, v))
            throw UsageError("--words: " + item +
                             " is not a 16-bit word (0 to 65535, decimal or 0x hex)");
        // The range given to parse_integer keeps v within 0 to 65535, so the cast loses nothing.
        const uint16_t w = static_cast<uint16_t>(v);
        unsigned char b[2];
        std::memcpy(b, &w, 2);
        body.insert(body.end(), b, b + 2);
    }
    return body;
}

// The exception code of an exception reply named in `failure`; 0 if none.
int exception_code(const std::string& failure) {
    // The number is read from the text of the failure, so this depends on the wording "exception
    // reply N" where that text is made. "exception reply 2" gives 2; the phrase without a number
    // after it gives 0, the same as no phrase at all.
    const auto at = failure.find("exception reply ");
    int code = 0;
    if (at == std::string::npos) return 0;
    return std::sscanf(failure.c_str() + at, "exception reply %d", &code) == 1 ? code : 0;
}

// How a write ended, in the words a person reads, and its state name.
struct WriteEnd {
    // Points to a string literal in write_end or control_command, so nothing has to free it.
    const char* state;
    std::string text;
    ExitStatus status;
};

// The order of the tests decides the answer. Outcome 1 wins over everything else, then a request
// that never went out, then an exception reply, then a differing echo; whatever is left counts as
// unanswered. Moving the last return up would hide the refusals.
WriteEnd write_end(const ControlReply& r) {
    if (r.outcome == 1) return {"confirmed", "write confirmed", kExitOk};
    if (!r.sent)
        return {"not sent",
                "write not sent: the device queued no request (result " + std::to_string(r.result) +
                    ")",
                kExitUsage};
    // Tested before outcome 3 so that a refusal with a known exception number is reported with
    // that number and not as a differing echo.
    if (const int ex = exception_code(r.failure))
        return {"refused", "write refused by the meter (exception " + std::to_string(ex) + ")",
                kExitRefused};
    if (r.outcome == 3)
        return {"refused", "write refused by the meter (its echo differs)", kExitRefused};
    // The failure text is added only when there is one, which avoids a dangling colon.
    return {"unanswered", "write unanswered" + (r.failure.empty() ? "" : ": " + r.failure),
            kExitFailed};
}
// What the command line asks for.
struct Asked {
    int code = 0;
    // The bytes of --text as typed, or the words of --words in host byte order; empty when neither
    // is given.
    std::vector<unsigned char> body;
    bool poll = false;
    bool json = false;
    // Matters only to print_text, and there only for the report code.
    bool raw = false;
};

// Gathers the options and throws UsageError on the first bad one. It runs before the configuration
// is loaded, so a mistyped command never reaches a port or a runner.
Asked parse_asked(const Options& opt) {
    if (!opt.has("config")) throw UsageError("--config is required");
    if (!opt.has("code")) throw UsageError("--code is required");
    if (opt.has("words") && opt.has("text")) throw UsageError("--words or --text, not both");
    Asked a;
    // The int limits make the cast lossless, and the default 0 is not reached because --code was
    // required above.
    a.code = static_cast<int>(opt.number("code", 0, INT_MIN, INT_MAX));
    const std::string text = opt.get("text");
    a.body = opt.has("text") ? std::vector<unsigned char>(text.begin(), text.end())
                             : parse_words(opt.get("words"));
    // The body is checked against the code here, so both routes receive a body that has already
    // passed.
    if (const std::string fault = write_body_fault(a.code, a.body); !fault.empty())
        throw UsageError(fault);
    opt.number("device", -1, 0, INT_MAX);  // a usage error before anything is read
    a.poll = opt.has("poll");
    a.json = opt.has("json");
    a.raw = opt.has("raw");
    return a;
}

// The running runner carries the request out between its polls; nothing
// when its poll completed no cycle (said on standard error).
std::optional<ControlReply> through_runner(const std::string& socket, const Asked& asked,
                                           int meter_id, const std::string& config_file,
                                           const GwConfig& config) {
    // Asks the runner for the poll and the code in one request, since this process does not have
    // the port. A failed request becomes an exception, while a poll without a cycle becomes an
    // empty result, as in on_own_line.
    ControlRequest request;
    request.device = meter_id;
    request.code = asked.code;
    request.body = asked.body;
    request.poll = asked.poll;
    const ControlAnswer a = ask_runner(socket, request, config_file, config);
    // Checked first: without ok the answer carries an error and its other fields are not used.
    if (!a.ok) throw std::runtime_error(a.error);
    if (!a.no_cycle.empty()) {
        std::fprintf(stderr, "kovrin-gw: meter %d: the poll completed no cycle: %s\n", meter_id,
                     a.no_cycle.c_str());
        return std::nullopt;
    }
    return a.reply;
}

// The meter's line is free: a gateway of this process carries it out,
// printing the events of the exchange to `out`.
std::optional<ControlReply> on_own_line(const GwConfig& config, const Asked& asked, int meter_id,
                                        FILE* out) {
    // The gateway is declared before the outputs that are added to its bus, and finish_outputs
    // after them. Locals are destroyed in reverse, so finish_outputs acts while the outputs and
    // the bus still exist; keep this order when adding an output.
    Gateway gw(config);
    LastError last_error;
    gw.bus().add(last_error, OutputOptions("last error").taking({EventKind::Error}));
    EventLines lines(out, asked.json ? EventLines::Json : EventLines::Readable);
    gw.bus().add(lines, lines.options());
    const FinishOnExit finish_outputs(gw.bus());
    Meter* meter = gw.meter(meter_id);
    // The poll runs only when asked for. Without --poll `polled` is false as well, which is why
    // the test below looks at both.
    const bool polled = asked.poll && meter->poll_settled();
    // Flushed before last_error.text is read, so that the errors of the poll have reached it.
    gw.bus().flush();
    if (asked.poll && !polled) {
        std::fprintf(stderr, "kovrin-gw: meter %d: the poll completed no cycle: %s\n", meter_id,
                     last_error.text.empty() ? "no record" : last_error.text.c_str());
        return std::nullopt;
    }
    ControlReply reply;
    // A body that decodes as a write goes through the gateway, which hands its result to the
    // callback; other codes go straight to the meter. The callback fills the local `reply` by
    // reference, so it has to have run before this function returns.
    if (auto w = plugin_tables::decode_write(asked.code, asked.body))
        gw.write(meter_id, std::move(*w), [&reply](const WriteResult& r) { reply = r.reply; });
    else
        reply = meter->control(asked.code, asked.body);
    gw.bus().flush();  // the events of the exchange before its reply
    return reply;
}

// `end` is null for codes that are not writes, and then outcome, state and why are left out. The
// report code gets a "text" member even when its reply is empty; other codes get "hex" only when
// there are bytes.
void print_json(FILE* out, const Asked& asked, int meter_id, const ControlReply& reply,
                const WriteEnd* end) {
    JsonLine line;
    line.str("event", "control")
        .num("device_id", meter_id)
        .str("ts", iso_time(std::chrono::system_clock::now()))
        .num("code", asked.code);
    line.num("result", reply.result);
    if (end) line.num("outcome", reply.outcome).str("state", end->state).str("why", end->text);
    if (asked.code == plugin_tables::kReportText)
        line.str("text", std::string(reply.out.begin(), reply.out.end()));
    else if (!reply.out.empty())
        line.hex("hex", reply.out.data(), reply.out.size());
    std::fprintf(out, "%s\n", line.text().c_str());
}

// Takes the same arguments as print_json because control_command picks one of the two through a
// single conditional expression. `end` is null for codes that are not writes.
void print_text(FILE* out, const Asked& asked, int meter_id, const ControlReply& reply,
                const WriteEnd* end) {
    const std::string reply_text(reply.out.begin(), reply.out.end());
    std::fprintf(out, "meter %d: code %d: result %d\n", meter_id, asked.code, reply.result);
    if (end) std::fprintf(out, "%s (outcome %d)\n", end->text.c_str(), reply.outcome);
    const bool report = asked.code == plugin_tables::kReportText;
    // The table needs a successful report, no --raw and a terminal. The test is made on `out`, the
    // stream actually written to, and if one condition fails the report text goes out unchanged
    // below.
    if (report && reply.result == 0 && !asked.raw && isatty(fileno(out)) == 1) {
        std::fputs(report_table(reply_text).c_str(), out);
    } else if (report) {
        std::fputs(reply_text.c_str(), out);
    } else if (reply.out.size() == 4 && asked.code != plugin_tables::kReportAddress) {
        // Four bytes from a code other than kReportAddress are read as an int in host byte order,
        // so FF FF FF FF is -1 and prints "none". A four-byte reply to kReportAddress falls
        // through to the hex line.
        int v;
        std::memcpy(&v, reply.out.data(), 4);
        std::fprintf(out, "last write outcome: %d (%s)\n", v,
                     v == -1 ? "none" : write_outcome_text(v));
    } else if (!reply.out.empty()) {
        std::fprintf(out, "reply: %s\n",
                     framework::adu::hex(reply.out.data(), reply.out.size()).c_str());
    }
}
}  // namespace

int control_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "device", "code", "words", "text"},
                          {"poll", "json", "raw"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        const Asked asked = parse_asked(opt);
        const GwConfig config = load_config(opt.get("config"));
        FILE* out = take_data_stream();
        const MeterConfig& chosen = chosen_meter(config, opt);
        const int meter_id = chosen.device_id;
        const MeterRoute route = route_to(opt.get("config"), config, chosen);
        // The runner that holds the port carries it out between its polls.
        const std::optional<ControlReply> reply =
            route.kind == MeterRoute::Socket
                ? through_runner(route.socket, asked, meter_id, opt.get("config"), config)
                : on_own_line(config, asked, meter_id, out);
        // The reason is already on standard error, printed by whichever route was taken.
        if (!reply) return int(kExitFailed);
        // A code with a write shape is a write, and this one test decides both how the reply is
        // judged and which exit status is returned.
        const bool write = plugin_tables::write_shape(asked.code) != nullptr;
        const WriteEnd end = write ? write_end(*reply) : WriteEnd{"", "", kExitOk};
        (asked.json ? print_json : print_text)(out, asked, meter_id, *reply,
                                               write ? &end : nullptr);
        // Output is buffered, so a full disk or a closed reader may show only here. Without this
        // check the command could report success for a reply nobody received.
        if (std::fflush(out) != 0) throw std::runtime_error("cannot write the reply");
        // For a write the status comes from write_end and not from reply->result. A write that was
        // not confirmed is also told on standard error, apart from the printed reply.
        if (write) {
            if (end.status != kExitOk) std::fprintf(stderr, "kovrin-gw: %s\n", end.text.c_str());
            return int(end.status);
        }
        return int(reply->result == 0 ? kExitOk : kExitFailed);
    });
}

}  // namespace kovrin::gw
