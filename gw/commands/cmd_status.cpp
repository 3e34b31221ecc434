/*
 * Asks the process behind the configuration's control socket for one status document and reports
 * it, either as text tables or as the raw JSON line. status_command finds the socket, sends a
 * single request, checks the answer and only then hands the parsed document to the printers, which
 * read it without changing it. Failures leave as exceptions that guarded turns into a message and
 * an exit status. The freshness check runs on the same document in both output forms, so --json
 * does not alter the exit status.
 */
#include <json/json.h>

#include <cstdio>
#include <string>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/control_client.h"
#include "gw/commands/data_stream.h"

namespace kovrin::gw {

namespace {
// guarded cuts the command's name out of the first line for its "Try ... --help" hint, ending at
// the blank after the second word: "kovrin-gw status". The line has to keep this shape.
const char kUsage[] =
    "usage: kovrin-gw status --config FILE [--json]\n"
    "\n"
    "Asks the runner of the configuration (the service, or a run of the same\n"
    "file), through its control socket, for its meters: name, location,\n"
    "health, the age of the last cycle, cycles, errors and the last error;\n"
    "each line's bus load and round beside the interval; the uplinks and\n"
    "their backlog. Exit status 0 when every meter is fresh, 1 when one is\n"
    "not (or no runner answers), so that it serves as a monitoring check.\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON; see docs/runner.md)\n"
    "  --json             the runner's answer as one JSON object\n";

// The unit grows with the age, which keeps the text short: 42500 ms gives "42.5 s", 180000 ms "3
// min" and 7200000 ms "2 h".
std::string age_text(const Json::Value& m) {
    if (!m.isMember("last_cycle_age_ms")) return "never";
    const double s = m["last_cycle_age_ms"].asDouble() / 1000.0;
    char buf[32];
    if (s < 100)
        std::snprintf(buf, sizeof buf, "%.1f s", s);
    else if (s < 6000)
        std::snprintf(buf, sizeof buf, "%.0f min", s / 60);
    else
        std::snprintf(buf, sizeof buf, "%.0f h", s / 3600);
    return buf;
}

// An empty or absent name falls back to the id: "Main" with id 7 gives "Main (7)", no name gives
// "meter 7".
std::string label(const Json::Value& m) {
    const std::string id = std::to_string(m["device_id"].asInt());
    return m["name"].asString().empty() ? "meter " + id : m["name"].asString() + " (" + id + ")";
}

// Pads on the right and cuts at the same width, so a long text cannot push the later columns
// aside: at width 9, "fresh" gets four blanks. The width must stay below the buffer's 256.
std::string cell(const std::string& text, int width) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-*.*s", width, width, text.c_str());
    return buf;
}

void print_meters(FILE* out, const Json::Value& doc) {
    put_data_line(out,
                  "meter                location     health     last cycle  cycles  errors"
                  "  last error");
    // An absent member of a const document reads as null in jsoncpp, and a loop over null runs
    // zero times: without meters only the heading appears.
    for (const Json::Value& m : doc["meters"]) {
        char counts[64];
        std::snprintf(counts, sizeof counts, "%10s %7llu %7llu", age_text(m).c_str(),
                      static_cast<unsigned long long>(m["cycles"].asUInt64()),
                      static_cast<unsigned long long>(m["errors"].asUInt64()));
        const std::string error = m["last_error"].asString();
        put_data_line(out, cell(label(m), 20) + " " + cell(m["location"].asString(), 12) + " " +
                               cell(m["state"].asString(), 9) + " " + counts + "  " +
                               (error.empty() ? "-" : error));
    }
}

void print_lines(FILE* out, const Json::Value& doc) {
    const int interval = doc["interval_ms"].asInt();
    for (const Json::Value& l : doc["lines"]) {
        std::string ids;
        for (const Json::Value& id : l["meters"])
            ids += (ids.empty() ? "" : ",") + std::to_string(id.asInt());
        char text[160];
        // bus_load is a fraction: 0.37 prints as 37 %.
        std::snprintf(text, sizeof text, "bus load %.0f %%, round %lld ms of %d ms",
                      l["bus_load"].asDouble() * 100,
                      static_cast<long long>(l["round_ms"].asInt64()), interval);
        std::string line = "line " + l["line"].asString() + " (meters " + ids + "): " + text;
        // Tested first because an absent estimate would otherwise read as 0 ms.
        if (l.isMember("estimate_ms"))
            line += ", estimated " + std::to_string(l["estimate_ms"].asInt64()) + " ms";
        put_data_line(out, line);
    }
    for (const Json::Value& u : doc["uplinks"]) {
        const std::string detail = u["detail"].asString();
        put_data_line(out, "uplink " + u["uplink"].asString() + ": " + u["state"].asString() +
                               (detail.empty() ? "" : " (" + detail + ")") + ", backlog " +
                               std::to_string(u["backlog"].asUInt64()));
    }
}

// A missing state reads as an empty text and so counts as not fresh. With no meters in the
// document the result is true.
bool all_fresh(const Json::Value& doc) {
    for (const Json::Value& m : doc["meters"])
        if (m["state"].asString() != "fresh") return false;
    return true;
}
}  // namespace

int status_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config"}, {"json"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        const GwConfig config = load_config(opt.get("config"));
        const auto socket = answering_socket(opt.get("config"), config);
        if (!socket)
            throw std::runtime_error("no runner answers at the control socket of " +
                                     opt.get("config") + " (is the service running?)");
        ControlRequest r;
        r.op = ControlRequest::Status;
        const std::string line =
            ask_runner_line(*socket, r, opt.get("config"), std::chrono::seconds(10));
        Json::Value doc;
        if (!Json::Reader().parse(line, doc) || !doc.isObject())
            throw std::runtime_error("control socket " + *socket + ": an answer that is no JSON");
        // An absent "ok" reads as false, so such an answer is reported as a failure too.
        if (!doc["ok"].asBool())
            throw std::runtime_error("control socket " + *socket + ": " + doc["error"].asString());
        // Taken only once the answer has passed its checks, so the failures above write nothing to
        // it.
        FILE* out = take_data_stream();
        if (opt.has("json")) {
            put_data_line(out, line);
        } else {
            print_meters(out, doc);
            print_lines(out, doc);
        }
        finish_data(out, "the status");
        return int(all_fresh(doc) ? kExitOk : kExitFailed);
    });
}

}  // namespace kovrin::gw
