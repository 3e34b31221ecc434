// The ingest's /metrics: what `status` and `gaps` tell, per gateway, in the
// Prometheus text format, on the runner's HTTP listener (its limits, its
// token and Host checks).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gw/outputs/http/http_settings.h"
#include "ingest/store_report.h"

namespace kovrin::gw {
class HttpFront;
}

namespace kovrin::ingest {

class Pg;

// The figures as metric families; `store_up` false: the store did not answer.
std::string ingest_metrics(const std::vector<GatewayStatus>& gateways, bool store_up);

class MetricsListener {
public:
    MetricsListener(const gw::HttpSettings& settings, const std::string& postgres);
    ~MetricsListener();
    // Binds and serves; the port (port 0: a free one). Throws on failure.
    int start();

private:
    std::string page();

    gw::HttpSettings settings_;
    std::string postgres_;
    std::mutex mutex_;        // guards db_
    std::unique_ptr<Pg> db_;  // its own connection, opened when asked
    std::unique_ptr<gw::HttpFront> front_;
};

}  // namespace kovrin::ingest
