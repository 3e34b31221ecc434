#include "gw/outputs/http/http_output.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "gw/core/events/json_line.h"
#include "gw/outputs/http/assets.h"
#include "gw/outputs/http/history_query.h"
#include "gw/outputs/http/http_front.h"
#include "gw/outputs/http/metrics.h"

namespace kovrin::gw {

namespace {
// Event streams hold a worker each; the rest answer requests.
constexpr size_t kWorkers = EventClients::kMaxClients + 4;
constexpr auto kStreamWait = std::chrono::milliseconds(500);
constexpr int kKeepAliveEvery = 30;  // waits without news before a comment line

void error_reply(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(JsonLine().str("error", why).text() + "\n", "application/json");
}

// Same length and bytes, in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Without a token only loopback names are served: a page of another site
// cannot read the values through a name that it points at 127.0.0.1.
bool loopback_host(const std::string& host_header) {
    std::string host = host_header;
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        host = end == std::string::npos ? host : host.substr(1, end - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return is_loopback(host);
}

bool meter_id(const std::string& text, int& id) {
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
    : settings_(settings), server_(std::make_unique<RoutedServer>()), state_(meters) {
    if (!history.empty()) history_ = std::make_unique<HistoryReader>(history, plugin);
    routes();
}

HttpOutput::~HttpOutput() { finish(); }

std::string HttpOutput::url() const {
    const bool v6 = settings_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" +
           std::to_string(port_) + "/";
}

void HttpOutput::start() {
    const HttpLimits& limits = settings_.limits;
    server_->set_keep_alive_timeout(std::max(1, limits.idle_timeout_ms / 1000));
    server_->set_keep_alive_max_count(limits.max_requests_per_connection);
    server_->set_payload_max_length(limits.max_body_bytes);
    front_ = std::make_unique<HttpFront>(*server_, limits, kWorkers);
    port_ = front_->start(settings_.host, settings_.port);
}

void HttpOutput::finish() {
    if (stopping_.exchange(true)) return;
    clients_.close_all();
    if (front_) front_->stop();
}

void HttpOutput::on_event(const Event& e) {
    std::lock_guard<std::mutex> hold(mutex_);
    clients_.push(state_.apply(e));
}

void HttpOutput::routes() {
    guard();
    httplib::Server& s = *server_;
    for (const char* path : {"/", "/page.css", "/page.js", "/chart.js"}) {
        s.Get(path, [](const httplib::Request& req, httplib::Response& res) {
            const Asset* a = find_asset(req.path);
            if (a->immutable) res.set_header("Cache-Control", "max-age=86400");
            res.set_content(a->data, a->size, a->type);
        });
    }
    s.Get("/api/meters",
          [this](const httplib::Request&, httplib::Response& res) { serve_meters(res); });
    s.Get(R"(/api/meters/([^/]+)/(alarms|history|energy))",
          [this](const httplib::Request& req, httplib::Response& res) { serve_meter(req, res); });
    s.Get("/metrics",
          [this](const httplib::Request&, httplib::Response& res) { serve_metrics(res); });
    s.Get("/api/events",
          [this](const httplib::Request&, httplib::Response& res) { serve_events(res); });
}

// What every answer carries, and what is refused before any route: other
// methods, a missing token, a name that is not loopback's.
void HttpOutput::guard() {
    httplib::Server& s = *server_;
    s.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "frame-ancestors 'none'"},
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            error_reply(res, 405, "read-only: GET only");
            return R::Handled;
        }
        if (!settings_.token.empty()) {
            const std::string auth = req.get_header_value("Authorization");
            if (!same_secret(auth, "Bearer " + settings_.token)) {
                res.set_header("WWW-Authenticate", "Bearer");
                error_reply(res, 401, "a bearer token is required");
                return R::Handled;
            }
        } else if (!loopback_host(req.get_header_value("Host"))) {
            error_reply(res, 403, "served to loopback names only");
            return R::Handled;
        }
        return R::Unhandled;
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            error_reply(res, res.status, res.status == 404 ? "not found" : "error");
    });
}

void HttpOutput::serve_meters(httplib::Response& res) {
    std::string body;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        body = state_.meters_json(WallClock::now());
    }
    res.set_content(body + "\n", "application/json");
}

// /api/meters/ID/alarms from the live state, /api/meters/ID/history and
// /api/meters/ID/energy from the store.
void HttpOutput::serve_meter(const httplib::Request& req, httplib::Response& res) {
    int id = 0;
    if (!meter_id(req.matches[1], id)) return error_reply(res, 400, "a meter id is a number");
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const MeterState* m = state_.meter(id);
        if (!m) return error_reply(res, 404, "no meter " + std::to_string(id));
        if (req.matches[2] == "alarms")
            return res.set_content(state_.alarms_json(*m) + "\n", "application/json");
    }
    if (!history_) return error_reply(res, 404, "this runner keeps no history");
    std::map<std::string, std::string> params;
    for (const auto& kv : req.params) params[kv.first] = kv.second;
    std::string why;
    if (req.matches[2] == "energy") {
        EnergyRequest er;
        if (!parse_energy_request(params, now_s() * 1000, er, why))
            return error_reply(res, 400, why);
        try {
            const auto periods = history_->energy(id, er);
            res.set_content(HistoryReader::energy_json(id, er, periods) + "\n", "application/json");
        } catch (const std::exception& e) {
            error_reply(res, 503, e.what());
        }
        return;
    }
    HistoryRequest hr;
    if (!parse_history_request(params, now_s(), hr, why)) return error_reply(res, 400, why);
    try {
        const HistorySeries series = history_->read(id, hr);
        res.set_content(HistoryReader::to_json(id, hr, series) + "\n", "application/json");
    } catch (const std::exception& e) {
        error_reply(res, 503, e.what());
    }
}

void HttpOutput::serve_metrics(httplib::Response& res) {
    std::string body;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        body = render_metrics(state_, WallClock::now());
    }
    body += render_listener_metrics(front_->stats(), settings_.limits);
    res.set_content(body, "text/plain; version=0.0.4; charset=utf-8");
}

// Server-Sent Events: the meters at once, then what changes, with a comment
// line when nothing has for a while.
void HttpOutput::serve_events(httplib::Response& res) {
    std::shared_ptr<EventClients::Client> client;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!stopping_)
            client = clients_.join("retry: 2000\nevent: meters\ndata: " +
                                   state_.meters_json(WallClock::now()) + "\n\n");
    }
    if (!client) return error_reply(res, 503, "too many event streams");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, quiet = 0](size_t, httplib::DataSink& sink) mutable {
            bool open = true;
            const std::string text = EventClients::take(*client, kStreamWait, open);
            if (!open) {
                sink.done();
                return true;
            }
            if (text.empty() && ++quiet < kKeepAliveEvery) return true;
            quiet = 0;
            const std::string out = text.empty() ? ": still here\n\n" : text;
            return sink.write(out.data(), out.size());
        },
        [this, client](bool) { clients_.leave(client); });
}

}  // namespace kovrin::gw
