#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/core/gateway.h"
#include "gw/core/json_line.h"
#include "gw/outputs/event_lines.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw control --config FILE --code N [--device ID]\n"
    "                         [--words W,W,...] [--text TEXT] [--poll] [--json]\n"
    "\n"
    "Sends one control code to one meter of the configuration and prints the\n"
    "reply. Writes (206, 210) are carried out on the line and their outcome\n"
    "read back: exit status 0 when confirmed, 3 when the meter refused it,\n"
    "1 when it went unanswered.\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON)\n"
    "  --device ID    the meter (may be left out when there is only one)\n"
    "  --code N       the control code: 206 write one register (--words REG,VALUE),\n"
    "                 210 write registers (--words FIRST,V1,V2,...), 310 signal query\n"
    "                 (--text JSON), 320, 801 value report, any other: last write's outcome\n"
    "  --words LIST   the body as 16-bit words (decimal or 0x hex), comma separated\n"
    "  --text TEXT    the body as text\n"
    "  --poll         run one poll cycle first (so that 801 has values to report);\n"
    "                 exit status 1 with the reason when it completes no cycle\n"
    "  --json         the reply as one JSON object\n";

// The reason of the last failed exchange.
struct LastError : Output {
    void on_event(const Event& e) override {
        if (e.kind == EventKind::Error) text = e.text;
    }
    std::string text;
};

std::vector<unsigned char> parse_words(const std::string& list) {
    std::vector<unsigned char> body;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 0);
        if (item.empty() || *end != '\0' || v < -32768 || v > 65535)
            throw UsageError("--words: " + item + " is not a 16-bit word");
        const uint16_t w = static_cast<uint16_t>(v);
        unsigned char b[2];
        std::memcpy(b, &w, 2);
        body.insert(body.end(), b, b + 2);
    }
    return body;
}

const char* outcome_text(int outcome) {
    switch (outcome) {
        case 1:
            return "confirmed";
        case 3:
            return "refused";
        default:
            return "unanswered";
    }
}
}  // namespace

int control_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config", "device", "code", "words", "text"},
                          {"poll", "json"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        if (!opt.has("code")) throw UsageError("--code is required");
        if (opt.has("words") && opt.has("text")) throw UsageError("--words or --text, not both");
        const int code = static_cast<int>(opt.number("code", 0));
        const std::vector<unsigned char> body =
            opt.has("text")
                ? std::vector<unsigned char>(opt.get("text").begin(), opt.get("text").end())
                : parse_words(opt.get("words"));

        const GwConfig config = load_config(opt.get("config"));
        const bool json = opt.has("json");
        FILE* out = take_data_stream();
        Gateway gw(config);
        LastError last_error;
        gw.bus().add(last_error);
        EventLines lines(out, json ? EventLines::Json : EventLines::Readable);
        gw.bus().add(lines);
        Meter* meter = nullptr;
        if (opt.has("device")) {
            meter = gw.meter(static_cast<int>(opt.number("device", 0)));
            if (!meter)
                throw ConfigError("no meter " + opt.get("device") + " in the configuration");
        } else if (gw.meters().size() == 1) {
            meter = gw.meters().front().get();
        } else {
            throw UsageError("--device is required with several meters");
        }
        if (opt.has("poll") && !meter->poll()) {
            std::fprintf(stderr, "kovrin-gw: meter %d: the poll completed no cycle: %s\n",
                         meter->id(),
                         last_error.text.empty() ? "no record" : last_error.text.c_str());
            return int(kExitFailed);
        }

        const ControlReply reply = meter->control(code, body);
        const bool write = code == 206 || code == 210;
        const std::string reply_text(reply.out.begin(), reply.out.end());
        if (json) {
            JsonLine line;
            line.str("event", "control").num("device_id", meter->id()).num("code", code);
            line.num("result", reply.result);
            if (write) line.num("outcome", reply.outcome).str("state", outcome_text(reply.outcome));
            if (code == 801)
                line.str("text", reply_text);
            else if (!reply.out.empty())
                line.str("hex", to_hex(reply.out.data(), reply.out.size()));
            std::fprintf(out, "%s\n", line.text().c_str());
        } else {
            std::fprintf(out, "meter %d: code %d: result %d\n", meter->id(), code, reply.result);
            if (write)
                std::fprintf(out, "write %s (outcome %d)\n", outcome_text(reply.outcome),
                             reply.outcome);
            if (code == 801) {
                std::fputs(reply_text.c_str(), out);
            } else if (reply.out.size() == 4 && code != 803) {
                int v;
                std::memcpy(&v, reply.out.data(), 4);
                std::fprintf(out, "last write outcome: %d (%s)\n", v,
                             v == -1 ? "none" : outcome_text(v));
            } else if (!reply.out.empty()) {
                std::fprintf(out, "reply: %s\n",
                             to_hex(reply.out.data(), reply.out.size()).c_str());
            }
        }
        if (std::fflush(out) != 0) throw std::runtime_error("cannot write the reply");
        if (reply.result != 0) return int(kExitFailed);
        if (write && reply.outcome == 3) return int(kExitRefused);
        if (write && reply.outcome != 1) return int(kExitFailed);
        return int(kExitOk);
    });
}
