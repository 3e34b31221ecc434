#include "ingest/ingest_http.h"

#include "gw/outputs/http/http_front.h"
#include "gw/outputs/http/http_guard.h"
#include "gw/outputs/http/metrics.h"
#include "ingest/pg.h"

namespace kovrin::ingest {

namespace {
constexpr size_t kWorkers = 2;  // a scraper or two

struct Family {
    const char* name;
    const char* type;
    const char* help;
    std::string GatewayStatus::*field;
};
const Family kFamilies[] = {
    {"kovrin_ingest_meters", "gauge", "Meters of the gateway in the store.",
     &GatewayStatus::meters},
    {"kovrin_ingest_newest_record_timestamp_seconds", "gauge",
     "Stored time of the gateway's newest record.", &GatewayStatus::newest_s},
    {"kovrin_ingest_records_total", "counter", "Records stored.", &GatewayStatus::records},
    {"kovrin_ingest_duplicates_total", "counter", "Records that came again, stored once.",
     &GatewayStatus::duplicates},
    {"kovrin_ingest_rejected_total", "counter", "Payloads that did not decode.",
     &GatewayStatus::rejected},
    {"kovrin_ingest_open_gaps", "gauge", "Ranges of seq missing and not yet given up.",
     &GatewayStatus::open_gaps},
    {"kovrin_ingest_lost_ranges", "gauge", "Ranges of seq pruned at the source before they came.",
     &GatewayStatus::lost_ranges},
};
}  // namespace

std::string ingest_metrics(const std::vector<GatewayStatus>& gateways, bool store_up) {
    std::string o =
        "# HELP kovrin_ingest_store_up Whether PostgreSQL answered this scrape.\n"
        "# TYPE kovrin_ingest_store_up gauge\nkovrin_ingest_store_up " +
        std::string(store_up ? "1" : "0") + "\n";
    for (const Family& f : kFamilies) {
        o += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type +
             "\n";
        for (const GatewayStatus& g : gateways)
            if (!(g.*f.field).empty())
                o += std::string(f.name) + "{gateway=" + gw::metric_label(g.gateway) + "} " +
                     g.*f.field + "\n";
    }
    return o;
}

MetricsListener::MetricsListener(const gw::HttpSettings& settings, const std::string& postgres)
    : settings_(settings), postgres_(postgres) {}

MetricsListener::~MetricsListener() {
    if (front_) front_->stop();
}

int MetricsListener::start() {
    front_ = std::make_unique<gw::HttpFront>(
        [this](const gw::HttpRequest& req) {
            gw::HttpReply reply;
            if (gw::refused_request(req, settings_.token, reply)) return reply;
            if (req.path != "/metrics") return gw::error_reply(404, "not found: /metrics only");
            reply.body = page() + gw::render_listener_metrics(front_->stats(), settings_.limits);
            reply.type = "text/plain; version=0.0.4; charset=utf-8";
            reply.set("Cache-Control", "no-store");
            return reply;
        },
        settings_.limits, kWorkers);
    return front_->start(settings_.host, settings_.port);
}

std::string MetricsListener::page() {
    std::lock_guard<std::mutex> hold(mutex_);
    try {
        if (!db_) db_ = std::make_unique<Pg>(postgres_);
        return ingest_metrics(gateway_status(*db_, false), true);
    } catch (const PgError&) {
        db_.reset();
        return ingest_metrics({}, false);
    }
}

}  // namespace kovrin::ingest
