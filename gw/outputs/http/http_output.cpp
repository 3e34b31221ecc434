/*
 * Answers the runner's HTTP requests from two sources: a live state that events keep up to date,
 * and a history store that is read on demand. start() gives HttpFront a handler that calls
 * answer(), which refuses the request or routes it to one of the serve functions. mutex_ guards
 * the live state, since events change it while workers read it; the history is read without that
 * lock. An event stream begins with a snapshot and then receives what on_event() pushes. finish()
 * ends the streams first and then the listener.
 */
#include "gw/outputs/http/http_output.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "gw/core/events/json_line.h"
#include "gw/outputs/http/assets.h"
#include "gw/outputs/http/history_csv.h"
#include "gw/outputs/http/history_query.h"
#include "gw/outputs/http/http_front.h"
#include "gw/outputs/http/metrics.h"
#include "gw/outputs/http/record_query.h"

namespace kovrin::gw {

namespace {
constexpr size_t kWorkers = 8;  // event streams hold none

// What every answer carries unless it says otherwise.
const std::pair<const char*, const char*> kDefaultHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
     "frame-ancestors 'none'"},
};

HttpReply content(std::string body, const char* type) {
    HttpReply r;
    r.body = std::move(body);
    r.type = type;
    return r;
}

HttpReply json_reply(const std::string& json) { return content(json + "\n", "application/json"); }

HttpReply error_reply(int status, const std::string& why) {
    HttpReply r = json_reply(JsonLine().str("error", why).text());
    r.status = status;
    return r;
}

// Same length and bytes, in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Gathers the differing bits of every pair; one mismatch leaves diff nonzero whatever follows.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// "Bearer TOKEN", the scheme in any case (RFC 9110, 11.1).
bool bearer_token_is(const std::string& authorization, const std::string& token) {
    static constexpr char kScheme[] = "bearer ";
    // n is 7, the null left out. What follows the prefix must equal the token exactly, so a second
    // space would count as part of it.
    const size_t n = sizeof kScheme - 1;
    if (authorization.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
    return same_secret(authorization.substr(n), token);
}

// Without a token only loopback names are served: a page of another site
// cannot read the values through a name that it points at 127.0.0.1.
bool loopback_host(const std::string& host_header) {
    std::string host = host_header;
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080"
        // gives "::1", while "localhost:8080" is cut at its last colon.
        host = end == std::string::npos ? host : host.substr(1, end - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return is_loopback(host);
}

bool meter_id(const std::string& text, int& id) {
    // Nine digits at most keep the value at or below 999999999, which a 32-bit int holds, so the
    // loop cannot overflow. A bad character further on leaves id partly filled; callers must go by
    // the result.
    if (text.empty() || text.size() > 9) return false;
    id = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + (c - '0');
    }
    return true;
}

int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch())
        .count();
}
}  // namespace

HttpOutput::HttpOutput(const HttpSettings& settings, const std::vector<MeterConfig>& meters,
                       const std::string& history, const Plugin& plugin)
    : settings_(settings), state_(meters), clients_(settings.limits.event_streams) {
    // Without a history both readers stay null, and serve_meter() answers 404 for everything but
    // alarms.
    if (history.empty()) return;
    history_ = std::make_unique<HistoryReader>(history, plugin);
    records_ = std::make_unique<RecordQuery>(history);
}

// Workers call answer() on this object, and members are destroyed in reverse order, state_ and
// mutex_ before front_. The listener must therefore be stopped here, before any member goes.
HttpOutput::~HttpOutput() { finish(); }

std::string HttpOutput::url() const {
    const bool v6 = settings_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" +
           std::to_string(port_) + "/";
}

void HttpOutput::start() {
    front_ = std::make_unique<HttpFront>(
        [this](const HttpRequest& req) {
            HttpReply reply = answer(req);
            // Defaults fill in only the names that the answer has not set, and refusals and errors
            // get them too.
            for (const auto& [name, value] : kDefaultHeaders)
                if (!reply.has(name)) reply.set(name, value);
            return reply;
        },
        settings_.limits, kWorkers);
    // With a configured port of 0 the system picks one, so url() and port() go by this result and
    // not by the settings. Before start() they show 0.
    port_ = front_->start(settings_.host, settings_.port);
}

void HttpOutput::finish() {
    // Only the first call does the work; the destructor calls again after an explicit finish() and
    // returns here.
    if (stopping_.exchange(true)) return;
    clients_.close_all();
    if (front_) front_->stop();
}

void HttpOutput::on_event(const Event& e) {
    // The change and its push share one lock with the snapshot and join in serve_events(). A new
    // client thus finds each event either in its snapshot or among the later pushes; with separate
    // locks one could fall between the two.
    std::lock_guard<std::mutex> hold(mutex_);
    clients_.push(state_.apply(e));
}

HttpReply HttpOutput::answer(const HttpRequest& req) {
    HttpReply reply;
    if (refused(req, reply)) return reply;
    if (const Asset* a = find_asset(req.path)) {
        reply = content(std::string(a->data, a->size), a->type);
        // Set here, this keeps the handler in start() from adding the "no-store" default.
        if (a->immutable) reply.set("Cache-Control", "max-age=86400");
        return reply;
    }
    if (req.path == "/api/meters") return serve_meters();
    if (req.path == "/metrics") return serve_metrics();
    if (req.path == "/api/events")
        return req.method == "HEAD" ? content("", "text/event-stream") : serve_events();
    // /api/meters/ID/WHAT
    static const std::string kMeters = "/api/meters/";
    if (req.path.rfind(kMeters, 0) == 0) {
        const std::string rest = req.path.substr(kMeters.size());
        // "7/alarms" splits into "7" and "alarms". An empty id, as in "/alarms", or a missing
        // slash falls through to 404, and "7/alarms/x" is turned down in serve_meter(), which
        // knows no "alarms/x".
        const size_t slash = rest.find('/');
        if (slash != std::string::npos && slash > 0)
            return serve_meter(req, rest.substr(0, slash), rest.substr(slash + 1));
    }
    return error_reply(404, "not found");
}

// Refused before any route: other methods, a missing token, a name that is
// not loopback's.
bool HttpOutput::refused(const HttpRequest& req, HttpReply& reply) const {
    // The method is judged first, so a POST without a token gets 405, not 401.
    if (req.method != "GET" && req.method != "HEAD") {
        reply = error_reply(405, "read-only: GET only");
        reply.set("Allow", "GET, HEAD");
        return true;
    }
    if (!settings_.token.empty()) {
        if (!bearer_token_is(req.header("authorization"), settings_.token)) {
            reply = error_reply(401, "a bearer token is required");
            reply.set("WWW-Authenticate", "Bearer");
            return true;
        }
    } else if (!loopback_host(req.header("host"))) {
        reply = error_reply(403, "served to loopback names only");
        return true;
    }
    return false;
}

HttpReply HttpOutput::serve_meters() {
    std::lock_guard<std::mutex> hold(mutex_);
    return json_reply(state_.meters_json(WallClock::now()));
}

// /api/meters/ID/alarms from the live state, /api/meters/ID/history,
// /api/meters/ID/energy and /api/meters/ID/records from the store.
HttpReply HttpOutput::serve_meter(const HttpRequest& req, const std::string& id_text,
                                  const std::string& what) {
    if (what != "alarms" && what != "history" && what != "energy" && what != "records" &&
        what != "demand")
        return error_reply(404, "not found");
    int id = 0;
    if (!meter_id(id_text, id)) return error_reply(400, "a meter id is a number");
    {
        // The lock covers only the lookup and the alarms, and m is not used outside it. It is
        // released before the history is read, so that a long read does not hold up on_event().
        std::lock_guard<std::mutex> hold(mutex_);
        const MeterState* m = state_.meter(id);
        if (!m) return error_reply(404, "no meter " + std::to_string(id));
        if (what == "alarms") return json_reply(state_.alarms_json(*m));
    }
    // records_ is made together with history_, so this one test covers both.
    if (!history_) return error_reply(404, "this runner keeps no history");
    if (what == "records") return serve_records(req, id);
    return serve_history(req, id, what == "energy", what == "demand");
}

namespace {
// A CSV answer that a browser saves as `name`.
HttpReply csv_reply(std::string body, const std::string& name) {
    HttpReply r = content(std::move(body), "text/csv; charset=utf-8");
    r.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return r;
}
}  // namespace

HttpReply HttpOutput::serve_history(const HttpRequest& req, int id, bool energy, bool demand) {
    std::map<std::string, std::string> params;
    // A repeated parameter keeps its last value.
    for (const auto& [key, value] : req.params) params[key] = value;
    const auto format = params.find("format");
    const bool csv = format != params.end() && format->second == "csv";
    if (format != params.end() && !csv && format->second != "json")
        return error_reply(400, "\"format\" is json or csv");
    // For meter 7 a history is saved as "meter-7-history.csv"; an energy file gets the period kind
    // before ".csv".
    const std::string file = "meter-" + std::to_string(id) + (energy ? "-energy-" : "-history");
    std::string why;
    try {
        if (demand) {
            DemandRequest dr;
            if (!parse_demand_request(params, now_s() * 1000, dr, why))
                return error_reply(400, why);
            return json_reply(HistoryReader::demand_json(id, history_->demand(id, dr)));
        }
        if (energy) {
            EnergyRequest er;
            // The energy and demand parsers are given the time in milliseconds, the history parser
            // below in seconds.
            if (!parse_energy_request(params, now_s() * 1000, er, why))
                return error_reply(400, why);
            const auto periods = history_->energy(id, er);
            if (csv)
                return csv_reply(energy_csv(periods), file + period_kind_name(er.kind) + ".csv");
            return json_reply(HistoryReader::energy_json(id, er, periods));
        }
        HistoryRequest hr;
        if (!parse_history_request(params, now_s(), hr, why)) return error_reply(400, why);
        const HistorySeries series = history_->read(id, hr);
        if (csv) return csv_reply(history_csv(hr, series), file + ".csv");
        return json_reply(HistoryReader::to_json(id, hr, series));
    } catch (const std::exception& e) {
        // Bad parameters were answered with 400 above; an exception, such as one from reading the
        // store, becomes a 503 with its text.
        return error_reply(503, e.what());
    }
}

HttpReply HttpOutput::serve_records(const HttpRequest& req, int id) {
    std::map<std::string, std::string> params;
    for (const auto& [key, value] : req.params) params[key] = value;
    RecordsRequest rr;
    std::string why;
    if (!parse_records_request(params, rr, why)) return error_reply(400, why);
    try {
        return json_reply(records_->json(id, rr));
    } catch (const std::exception& e) {
        return error_reply(503, e.what());
    }
}

HttpReply HttpOutput::serve_metrics() {
    std::string body;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        body = render_metrics(state_, WallClock::now());
    }
    // Needs no lock on the live state. front_ is set here, because requests arrive only through
    // the handler it was given.
    body += render_listener_metrics(front_->stats(), settings_.limits);
    return content(std::move(body), "text/plain; version=0.0.4; charset=utf-8");
}

// Server-Sent Events: the meters at once, then what changes.
HttpReply HttpOutput::serve_events() {
    std::shared_ptr<EventClients::Client> client;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // client stays null once stopping_ is set, which gives the same 503 as a join() that
        // yields none. The JSON has to stay on one line, since a line break would end the "data:"
        // field.
        if (!stopping_)
            client = clients_.join("retry: 2000\nevent: meters\ndata: " +
                                   state_.meters_json(WallClock::now()) + "\n\n");
    }
    if (!client) return error_reply(503, "too many event streams");
    HttpReply reply;
    reply.type = "text/event-stream";
    // Asks a reverse proxy that honours this header to pass events on at once instead of
    // collecting them.
    reply.set("X-Accel-Buffering", "no");
    reply.stream = std::make_shared<EventStream>(clients_, client);
    return reply;
}

}  // namespace kovrin::gw
