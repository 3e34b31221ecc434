// The runner's HTTP output: the page, the JSON API, the event stream for
// the page and the metrics, all read-only. It follows the event stream into
// a live state of its own; its queue's thread only hands it events.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/outputs/http/event_clients.h"
#include "gw/outputs/http/http_settings.h"
#include "gw/outputs/http/live_state.h"

namespace kovrin::gw {

class Plugin;
class HistoryReader;
class RecordQuery;
class HttpFront;
struct HttpRequest;
struct HttpReply;

class HttpOutput : public Output {
public:
    // `history`: the history database ("" none); `plugin` scales its records.
    HttpOutput(const HttpSettings& settings, const std::vector<MeterConfig>& meters,
               const std::string& history, const Plugin& plugin);
    ~HttpOutput() override;

    // Binds and starts serving; throws std::runtime_error when it cannot.
    void start();
    int port() const { return port_; }
    // http://HOST:PORT/
    std::string url() const;

    static OutputOptions options() { return OutputOptions("http"); }
    void write(const std::vector<Event>& batch) override {
        for (const Event& e : batch) on_event(e);
    }
    void on_event(const Event& e);
    // Ends the event streams and stops serving.
    void finish() override;

private:
    HttpReply answer(const HttpRequest& req);
    bool refused(const HttpRequest& req, HttpReply& reply) const;
    HttpReply serve_meters();
    HttpReply serve_meter(const HttpRequest& req, const std::string& id, const std::string& what);
    HttpReply serve_history(const HttpRequest& req, int id, bool energy, bool demand);
    HttpReply serve_records(const HttpRequest& req, int id);
    HttpReply serve_metrics();
    HttpReply serve_events();

    HttpSettings settings_;
    std::unique_ptr<HistoryReader> history_;
    std::unique_ptr<RecordQuery> records_;
    std::unique_ptr<HttpFront> front_;  // accepts and reads requests for answer()
    int port_ = 0;
    std::mutex mutex_;  // guards state_
    LiveState state_;
    EventClients clients_;
    std::atomic<bool> stopping_{false};
};

}  // namespace kovrin::gw
