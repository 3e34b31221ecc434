// The HTTP output against a simulated site: the real plug-in polling
// kovrin-sim over a pseudo-terminal, the output serving on a free loopback
// port, answers read back with an HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "gw/commands/sim_process.h"
#include "gw/core/gateway.h"
#include "gw/core/plugin/record_scaler.h"
#include "gw/core/plugin/report_values.h"
#include "gw/outputs/history_output.h"
#include "gw/outputs/http/event_clients.h"
#include "gw/outputs/http/history_query.h"
#include "gw/outputs/http/http_output.h"
#include "gw/outputs/http/http_reply.h"
#include "gw/outputs/http/metrics.h"
#include "gw/store/record_payload.h"

using namespace kovrin::gw;

namespace {
namespace fs = std::filesystem;

Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

class Scratch {
public:
    Scratch() {
        std::string p = (fs::temp_directory_path() / "kovrin-http-XXXXXX").string();
        dir_ = mkdtemp(p.data());
    }
    ~Scratch() { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text, mode_t mode) const {
        std::ofstream(path(name)) << text;
        chmod(path(name).c_str(), mode);
        return path(name);
    }

private:
    std::string dir_;
};

// One simulated meter behind a gateway with a history and the HTTP output.
// The meter's port is reached through a link whose name needs escaping, and
// so does the meter's name.
const char kMeterName[] = "Main \"A\" \\ incomer";
const char kMeterLocation[] = "Panel 1, cellar";

class Site {
public:
    explicit Site(const std::string& token = {}) : sim_(KOVRIN_SIM_PATH, {"--seed", "3"}) {
        setenv("TZ", "UTC", 1);
        tzset();
        port_link = scratch.path("pty \"a\\b\"");
        fs::create_symlink(sim_.port(), port_link);
        Json::Value meter;
        meter["device_id"] = 1;
        meter["port"] = port_link;
        meter["name"] = kMeterName;
        meter["location"] = kMeterLocation;
        meter["appSetting"]["b_mode"] = 2;
        meter["signals"]["110200010010"]["config"] = 1;
        meter["signals"]["110200010010"]["threshold"] = 235.0;
        Json::Value doc;
        doc["plugin"] = KOVRIN_PLUGIN_PATH;
        doc["history"] = scratch.path("history.db");
        doc["meters"].append(meter);
        config = parse_config(doc);
        gw = std::make_unique<Gateway>(config);
        history = std::make_unique<HistoryStore>(config.history);
        // Committed with each cycle's report.
        stored =
            std::make_unique<HistoryOutput>(*history, gw->bus(), 0, std::chrono::milliseconds(0));
        gw->bus().add(*stored, stored->options());
        HttpSettings settings;
        settings.port = 0;
        settings.token = token;
        http = std::make_unique<HttpOutput>(settings, config.meters, config.history, gw->plugin());
        http->start();
        gw->bus().add(*http, http->options());
    }
    ~Site() {
        // The outputs' threads end before the outputs (declared after the
        // bus) are destroyed.
        gw->bus().finish();
        sim_.stop();
    }
    Meter& meter() { return *gw->meters().front(); }
    // Each cycle a round of the meter's line: the history commits it.
    void cycles(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(meter().poll_settled());
            meter().end_round();
        }
        gw->bus().flush();
    }
    bool sim(const std::string& command) { return sim_.command(command) == "ok"; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", http->port());
        c.set_read_timeout(20);
        return c;
    }
    httplib::Result get(const std::string& path) const { return client().Get(path.c_str()); }

    Scratch scratch;
    std::string port_link;
    GwConfig config;
    std::unique_ptr<Gateway> gw;
    std::unique_ptr<HistoryStore> history;
    std::unique_ptr<HistoryOutput> stored;
    std::unique_ptr<HttpOutput> http;

private:
    SimProcess sim_;
};

std::map<std::string, double> report_numbers(const std::string& report) {
    ReportNumbers n;
    EXPECT_TRUE(parse_report(report, n));
    std::map<std::string, double> out;
    const auto& rows = report_value_rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (!std::isnan(n.numbers[i])) out[rows[i].key] = n.numbers[i];
    return out;
}

TEST(HttpApi, MetersShowTheReportCountersAndAlarms) {
    Site site;
    site.cycles(1);
    ASSERT_TRUE(site.sim("set 4096 24150"));
    site.cycles(2);
    auto res = site.get("/api/meters");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const Json::Value m = parse_json(res->body)["meters"][0];
    EXPECT_EQ(m["device_id"].asInt(), 1);
    EXPECT_EQ(m["health"].asString(), "fresh");
    EXPECT_EQ(m["port"].asString(), site.port_link);
    EXPECT_EQ(m["name"].asString(), kMeterName);
    EXPECT_EQ(m["location"].asString(), kMeterLocation);
    EXPECT_EQ(m["cycles"].asUInt64(), 3u);
    EXPECT_EQ(m["counters"]["requests"].asUInt64(), site.meter().counters().requests);
    EXPECT_EQ(m["counters"]["replies"].asUInt64(), site.meter().counters().replies);
    const auto want = report_numbers(site.meter().last_report());
    ASSERT_EQ(m["values"].getMemberNames().size(), want.size());
    for (const auto& [key, v] : want)
        EXPECT_EQ(static_cast<float>(m["values"][key].asDouble()), static_cast<float>(v)) << key;
    ASSERT_EQ(m["active_alarms"].size(), 1u);
    EXPECT_EQ(m["active_alarms"][0]["signal_id"].asString(), "110200010010");
    EXPECT_EQ(m["active_alarms"][0]["cycle"].asInt(), 2);
    // The plug-in's texts as they are, and as a person reads them.
    EXPECT_EQ(m["active_alarms"][0]["text"].asString(), "001#低压配电屏A相电压过高");
    EXPECT_EQ(m["active_alarms"][0]["label"].asString(),
              "Phase A voltage high (001#低压配电屏A相电压过高)");
    EXPECT_EQ(m["active_alarms"][0]["shown"].asString(), "241.50 V");

    ASSERT_TRUE(site.sim("set 4096 22030"));
    site.cycles(1);
    const Json::Value alarms = parse_json(site.get("/api/meters/1/alarms")->body);
    EXPECT_EQ(alarms["active"].size(), 0u);
    ASSERT_EQ(alarms["recent"].size(), 2u);  // newest first
    EXPECT_EQ(alarms["recent"][0]["state"].asString(), "cleared");
    EXPECT_EQ(alarms["recent"][1]["state"].asString(), "raised");
}

TEST(HttpApi, BadIdsRangesAndMethodsAreRefused) {
    Site site;
    site.cycles(1);
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/api/meters/2/alarms", 404},
        {"/api/meters/2/history", 404},
        {"/api/meters/x1/alarms", 400},
        {"/api/meters/-1/history", 400},
        {"/api/meters/1/history?since=100&until=50", 400},
        {"/api/meters/1/history?since=100&until=100", 400},
        {"/api/meters/1/history?since=yesterday", 400},
        {"/api/meters/1/history?until=2026-13-01T00:00:00Z", 400},
        {"/api/meters/1/history?fields=ua_v,volts", 400},
        {"/api/meters/1/history?fields=updated", 400},
        {"/api/meters/1/history?fields=ua_v,", 400},
        {"/api/meters/1/history?step=0", 400},
        {"/api/meters/1/history?step=1.5", 400},
        {"/api/meters/1/history?since=-600&fields=ua_v&step=60", 200},
        {"/api/meters/1/history?since=2026-01-01T00:00:00%2B01:00", 200},
        {"/api/meters/2/energy", 404},
        {"/api/meters/1/energy?period=year", 400},
        {"/api/meters/1/energy?format=xml", 400},
        {"/api/meters/1/history?format=CSV", 400},
        {"/api/meters/1/energy?since=-1d&until=-2d", 400},
        {"/api/meters/1/energy?gap=0", 400},
        {"/api/meters/1/energy?gap=15.5", 400},
        {"/api/meters/1/energy?since=2000-01-01", 400},  // more than 400 days
        {"/api/meters/1/energy?period=month&since=2000-01-01", 200},
        {"/api/meters/1/energy?period=week", 200},
        {"/api/meters/2/demand", 404},
        {"/api/meters/1/demand?since=-1d&until=-2d", 400},
        {"/api/meters/1/demand?since=2000-01-01", 400},  // more than a year of quarter hours
        {"/api/meters/1/demand?since=-7d", 200},
        {"/api/meters/2/records?from=1&to=2", 404},
        {"/api/meters/1/records", 400},
        {"/api/meters/1/records?from=1", 400},
        {"/api/meters/1/records?to=5", 400},
        {"/api/meters/1/records?from=x&to=5", 400},
        {"/api/meters/1/records?from=-1&to=5", 400},
        {"/api/meters/1/records?from=1.5&to=5", 400},
        {"/api/meters/1/records?from=0&to=5", 400},
        {"/api/meters/1/records?from=5&to=3", 400},
        {"/api/meters/1/records?from=1&to=2001", 400},
        {"/api/meters/1/records?from=1&to=2000", 200},
        {"/api/nothing", 404},
    };
    for (const auto& c : cases) {
        auto res = site.get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
        EXPECT_TRUE(parse_json(res->body).isObject()) << c.path;
    }
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/api/meters";
        auto res = site.client().send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405) << method;
    }
}

TEST(HttpApi, TokenAndHostAreChecked) {
    const std::string token = "0123456789abcdef0123";
    Site guarded(token);
    Site open;
    const struct {
        const char* name;
        const Site& site;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", guarded, {}, 401},
        {"wrong token", guarded, {{"Authorization", "Bearer 0123456789abcdef0124"}}, 401},
        {"token as basic", guarded, {{"Authorization", "Basic " + token}}, 401},
        {"right token", guarded, {{"Authorization", "Bearer " + token}}, 200},
        {"the scheme in another case", guarded, {{"Authorization", "bEARER " + token}}, 200},
        {"a token that only starts right",
         guarded,
         {{"Authorization", "Bearer " + token + "4"}},
         401},
        {"right token, any host",
         guarded,
         {{"Authorization", "Bearer " + token}, {"Host", "gateway.example"}},
         200},
        {"no token needed", open, {}, 200},
        {"a name that is not loopback", open, {{"Host", "attacker.example:8080"}}, 403},
        {"loopback by name", open, {{"Host", "localhost:9999"}}, 200},
    };
    for (const auto& c : cases)
        for (const char* path : {"/", "/api/meters", "/metrics", "/api/meters/1/alarms"}) {
            auto res = c.site.client().Get(path, c.headers);
            ASSERT_TRUE(res) << c.name;
            EXPECT_EQ(res->status, c.status) << c.name << " " << path;
            if (c.status == 401) {
                EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
            }
        }
}

TEST(HttpApi, PageAndChartsAreServedFromTheProgram) {
    Site site;
    const struct {
        const char* path;
        const char* type;
        const char* holds;
    } cases[] = {
        {"/", "text/html", "<script src=\"page.js\""},
        {"/page.js", "text/javascript", "EventSource('api/events')"},
        {"/page.css", "text/css", ".card"},
        {"/chart.js", "text/javascript", "Chart"},
    };
    for (const auto& c : cases) {
        auto res = site.get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.path;
        EXPECT_NE(res->body.find(c.holds), std::string::npos) << c.path;
    }
    EXPECT_GT(site.get("/chart.js")->body.size(), 100000u);
}

TEST(HttpApi, EventStreamStartsWithASnapshotThenFollowsCycles) {
    Site site;
    site.cycles(1);
    const auto want = report_numbers(site.meter().last_report());
    std::string got;
    std::mutex got_mutex;
    std::atomic<bool> enough{false}, give_up{false};
    std::thread reader([&] {
        site.client().Get("/api/events", [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> hold(got_mutex);
            got.append(data, n);
            enough = got.find("event: cycle") != std::string::npos;
            return !enough && !give_up;
        });
    });
    auto seen = [&](const char* what) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> hold(got_mutex);
                if (got.find(what) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_TRUE(seen("event: meters"));
    site.cycles(1);
    EXPECT_TRUE(seen("event: cycle"));
    give_up = true;
    reader.join();
    ASSERT_TRUE(enough) << got;
    EXPECT_EQ(got.rfind("retry: 2000\nevent: meters\ndata: {", 0), 0u);
    const size_t at = got.find("data: ") + 6;
    const Json::Value snapshot = parse_json(got.substr(at, got.find('\n', at) - at));
    const Json::Value& values = snapshot["meters"][0]["values"];
    ASSERT_EQ(values.getMemberNames().size(), want.size());
    for (const auto& [key, v] : want)
        EXPECT_EQ(static_cast<float>(values[key].asDouble()), static_cast<float>(v)) << key;
    EXPECT_NE(got.find("\"cycles\":2"), std::string::npos) << got;
}

// Clients that read nothing cost a bounded queue each and are dropped; the
// sender never waits for them.
TEST(HttpEvents, SlowClientsAreDroppedNotWaitedFor) {
    EventClients clients;
    std::vector<std::shared_ptr<EventClients::Client>> joined;
    for (size_t i = 0; i < EventClients::kMaxClients; ++i) joined.push_back(clients.join("hello"));
    EXPECT_EQ(clients.join("one too many"), nullptr);
    bool open = true;
    EXPECT_EQ(EventClients::take(*joined[0], std::chrono::milliseconds(0), open), "hello");
    for (size_t i = 0; i < EventClients::kQueueLength; ++i) {
        clients.push("x");
        EventClients::take(*joined[0], std::chrono::milliseconds(0), open);  // keeps up
    }
    EXPECT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.dropped_total(), EventClients::kMaxClients - 1);
    EventClients::take(*joined[1], std::chrono::milliseconds(0), open);
    EXPECT_FALSE(open);
    EXPECT_NE(clients.join("room again"), nullptr);
    clients.close_all();
    EventClients::take(*joined[0], std::chrono::milliseconds(0), open);
    EXPECT_FALSE(open);
}

// Records by sequence number: each as the uplink publishes it, and what
// the history no longer holds or has not stored yet said beside them.
TEST(HttpRecords, ARangeOfSequenceNumbersInTheUplinksRecordForm) {
    Site site;
    site.cycles(4);
    std::vector<std::string> payloads;
    for (const StoredRecord& r : site.history->after(1, 0, 4))
        payloads.push_back(record_payload(r));
    ASSERT_EQ(payloads.size(), 4u);
    // The oldest row goes, as pruning takes it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(site.config.history.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM records WHERE seq = 1", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const struct {
        const char* query;
        std::vector<size_t> rows;  // of payloads
        const char* lowest;
        std::vector<std::string> missing;
    } cases[] = {
        {"from=2&to=3", {1, 2}, "2", {}},
        {"from=1&to=9", {1, 2, 3}, "2", {"pruned below 2", "not yet stored past 4"}},
        {"from=5&to=6", {}, "2", {"not yet stored past 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = site.get(std::string("/api/meters/1/records?") + c.query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const Json::Value doc = parse_json(res->body);
        EXPECT_EQ(doc["lowest"].asString(), c.lowest);
        EXPECT_EQ(doc["newest"].asInt64(), 4);
        std::vector<std::string> missing;
        for (const auto& m : doc["missing"]) missing.push_back(m.asString());
        EXPECT_EQ(missing, c.missing);
        std::string expected = "[";
        for (size_t i : c.rows) expected += (expected.size() > 1 ? "," : "") + payloads[i];
        const size_t at = res->body.find("\"records\":");
        ASSERT_NE(at, std::string::npos) << res->body;
        EXPECT_EQ(res->body.substr(at + 10), expected + "]}\n");
    }
}

// Stored records of known values at known times, one per `every_s` seconds
// from `t0`, with gaps: the phase A voltage word encodes the row's index.
void fill_history(const std::string& path, const std::vector<unsigned char>& record, int64_t t0,
                  int count, int every_s, int gap_from, int gap_to) {
    HistoryStore store(path);
    std::vector<unsigned char> r = record;
    for (int i = 0; i < count; ++i) {
        if (i >= gap_from && i < gap_to) continue;
        const uint16_t ua = static_cast<uint16_t>(20000 + i % 5000);
        std::memcpy(&r[12], &ua, 2);  // register 4096: the fifth word after the device number
        store.add(1, r.data(), static_cast<unsigned>(r.size()),
                  std::chrono::system_clock::from_time_t(t0 + int64_t(i) * every_s));
    }
}

// A step of whole minutes or quarter hours reads the averages of that
// tier, then the records its newest row does not cover yet.
TEST(HttpHistory, WholeMinutesAndQuarterHoursReadTheirTier) {
    Site site;
    site.cycles(1);
    Scratch scratch;
    const std::string db = scratch.path("tiers.db");
    const int64_t t0 = 1790100000;  // a quarter hour's first second
    const size_t ua = static_cast<size_t>(report_value_row("ua_v") - report_value_rows().data());
    {
        HistoryStore store(db);
        store.keep_values_sparsely(false);  // the record {1} cannot be scaled
        for (int64_t s = 3; s < 7200; s += 10) {
            NewRecord r;
            r.device_id = 1;
            r.bytes = {1};
            r.at = std::chrono::system_clock::time_point(std::chrono::seconds(t0 + s));
            r.numbers.assign(report_value_rows().size(), std::nan(""));
            r.numbers[ua] = 230 + double(s % 60) / 10;  // 230.3 .. 235.3, 232.8 a minute
            store.add({r});
        }
    }
    const HistoryReader reader(db, site.gw->plugin());
    const struct {
        const char* step;
        size_t points, from_tier;
    } cases[] = {{"60", 120, 105}, {"900", 8, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        HistoryRequest req;
        std::string why;
        ASSERT_TRUE(parse_history_request({{"since", std::to_string(t0)},
                                           {"until", std::to_string(t0 + 7200)},
                                           {"step", c.step},
                                           {"fields", "ua_v"}},
                                          t0 + 7200, req, why))
            << why;
        const HistorySeries s = reader.read(1, req);
        ASSERT_EQ(s.t_ms.size(), c.points);
        for (size_t p = 0; p < s.t_ms.size(); ++p) {
            const bool tier = p < c.from_tier;
            EXPECT_EQ(s.t_ms[p] / 1000 % 60, tier ? 0 : 3) << p;
            if (tier) {
                EXPECT_FLOAT_EQ(s.values[0][p], 232.8f) << p;
            }
        }
    }
}

TEST(HttpHistory, DownsampledToBucketsOfStoredRowsInEngineeringUnits) {
    Site site;
    site.cycles(1);
    const std::vector<unsigned char> record = site.history->newest(1)->bytes;
    const int64_t t0 = 1790000400;  // a whole number of 600 s steps
    const int count = 9000;
    Scratch scratch;
    const std::string db = scratch.path("week.db");
    fill_history(db, record, t0, count, 1, 4000, 5000);
    const HistoryReader reader(db, site.gw->plugin());
    const int64_t last = t0 + count;
    const struct {
        const char* name;
        int64_t since, until, step;
        size_t points;
    } cases[] = {
        {"every record of a minute", t0 + 100, t0 + 160, 1, 60},
        {"whole range, widened steps", t0 - 50, last + 50, 1, 0},
        {"steps asked for", t0, last, 600, 14},  // 15 buckets, one in the gap
        {"inside the gap", t0 + 4100, t0 + 4900, 1, 0},
        {"before anything was stored", t0 - 9000, t0 - 10, 1, 0},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> params = {{"since", std::to_string(c.since)},
                                                     {"until", std::to_string(c.until)},
                                                     {"step", std::to_string(c.step)},
                                                     {"fields", "ua_v,f_hz"}};
        HistoryRequest req;
        std::string why;
        ASSERT_TRUE(parse_history_request(params, last, req, why)) << why;
        const HistorySeries s = reader.read(1, req);
        SCOPED_TRACE(c.name);
        EXPECT_LE(static_cast<int64_t>(s.t_ms.size()), kMaxPoints);
        if (c.points) {
            EXPECT_EQ(s.t_ms.size(), c.points);
        }
        if (std::string(c.name) == "whole range, widened steps") {
            EXPECT_GT(s.t_ms.size(), size_t(kMaxPoints * 3 / 4));
            EXPECT_GE(req.step_s, (c.until - c.since) / kMaxPoints);
        }
        ASSERT_EQ(s.values.size(), 2u);
        for (size_t p = 0; p < s.t_ms.size(); ++p) {
            const int64_t t = s.t_ms[p] / 1000;
            EXPECT_GE(t, c.since);
            EXPECT_LT(t, c.until);
            if (p) {
                EXPECT_GE(t / req.step_s, s.t_ms[p - 1] / 1000 / req.step_s + 1);
            }
            const int64_t i = t - t0;
            EXPECT_FALSE(i >= 4000 && i < 5000);
            EXPECT_FLOAT_EQ(s.values[0][p], (20000 + i % 5000) / 100.0f) << "at row " << i;
        }
    }
    // A time past what milliseconds hold is clamped by the reader, not let
    // overflow into an empty answer (the request grammar refuses one; other
    // callers of the reader may not).
    {
        HistoryRequest far;
        std::string why;
        ASSERT_TRUE(parse_history_request({{"since", std::to_string(t0)}, {"fields", "ua_v,f_hz"}},
                                          last, far, why));
        far.until_s = 9223372036854776;
        far.step_s = far.until_s - far.since_s;
        const HistorySeries s = reader.read(1, far);
        ASSERT_EQ(s.t_ms.size(), 1u);
        EXPECT_EQ(s.t_ms[0] / 1000, t0);
        ASSERT_EQ(s.values.size(), 2u);
        EXPECT_FLOAT_EQ(s.values[0][0], 20000 / 100.0f);
    }
    // Engineering units as the plug-in reports the record itself.
    ReportNumbers direct;
    ASSERT_TRUE(RecordScaler(site.gw->plugin()).scale(record, direct));
    HistoryRequest req;
    std::string why;
    ASSERT_TRUE(
        parse_history_request({{"since", std::to_string(t0)}, {"fields", "f_hz"}}, last, req, why));
    EXPECT_FLOAT_EQ(
        reader.read(1, req).values[0].at(0),
        static_cast<float>(direct.numbers[report_value_row("f_hz") - report_value_rows().data()]));
}

// Energy per day as the API answers it: the counters' growth per local day
// (UTC here), today's still open; rows stored without values are scaled
// through the plug-in.
TEST(HttpEnergy, GrowthOfTheCountersPerDay) {
    Site site;
    site.cycles(1);
    Scratch scratch;
    const std::string db = scratch.path("days.db");
    const int64_t t0 = 1797379200;  // 2026-12-16T00:00:00Z
    const size_t ep =
        static_cast<size_t>(report_value_row("ep_total_kwh") - report_value_rows().data());
    const size_t eq =
        static_cast<size_t>(report_value_row("eq_total_kvarh") - report_value_rows().data());
    {
        HistoryStore store(db);
        std::vector<NewRecord> batch;
        // Each row the first of its span, so that it keeps the counters
        // (its record is none the plug-in could read).
        const int64_t every = HistoryStore::kValuesEveryMs / 1000;
        for (int64_t t = t0; t < t0 + 60 * 3600; t += every) {
            NewRecord r;
            r.device_id = 1;
            r.bytes = {1};
            r.at = std::chrono::system_clock::from_time_t(t);
            r.numbers.assign(report_value_rows().size(), std::nan(""));
            r.numbers[ep] = 100 + 2.0 * static_cast<double>(t - t0) / 3600;
            r.numbers[eq] = r.numbers[ep] / 2;
            batch.push_back(std::move(r));
        }
        store.add(batch);
    }
    const HistoryReader reader(db, site.gw->plugin());
    EnergyRequest req;
    std::string why;
    ASSERT_TRUE(parse_energy_request({{"since", "2026-12-16"}, {"until", "2026-12-18T11:00Z"}},
                                     (t0 + 60 * 3600) * 1000, req, why))
        << why;
    const Json::Value doc = parse_json(HistoryReader::energy_json(1, req, reader.energy(1, req)));
    EXPECT_EQ(doc["period"].asString(), "day");
    EXPECT_EQ(doc["gap_s"].asInt(), 900);
    ASSERT_EQ(doc["counters"].size(), 2u);
    EXPECT_EQ(doc["counters"][0]["key"].asString(), "ep_total_kwh");
    EXPECT_EQ(doc["counters"][1]["unit"].asString(), "kvarh");
    const struct {
        const char* label;
        double kwh;
        const char* marks;
    } want[] = {
        {"2026-12-16", 48, "[]"}, {"2026-12-17", 48, "[]"}, {"2026-12-18", 23.9, "[\"open\"]"}};
    ASSERT_EQ(doc["periods"].size(), 3u);
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        const Json::Value& p = doc["periods"][i];
        SCOPED_TRACE(want[i].label);
        EXPECT_EQ(p["label"].asString(), want[i].label);
        EXPECT_EQ(p["start_ms"].asInt64(), (t0 + 86400 * int64_t(i)) * 1000);
        EXPECT_DOUBLE_EQ(p["ep_total_kwh"].asDouble(), want[i].kwh);
        EXPECT_NEAR(p["eq_total_kvarh"].asDouble(), want[i].kwh / 2, 0.006);
        EXPECT_EQ(p["gap_s"].asInt(), 0);
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        EXPECT_EQ(Json::writeString(compact, p["marks"]), want[i].marks);
    }
    // The same counters as demand: 2 kWh an hour is 2 kW in every quarter
    // hour, the month's highest the first of them (all are equal).
    DemandRequest dr;
    ASSERT_TRUE(parse_demand_request({{"since", "2026-12-16"}, {"until", "2026-12-17"}},
                                     (t0 + 60 * 3600) * 1000, dr, why))
        << why;
    const Json::Value demand = parse_json(HistoryReader::demand_json(1, reader.demand(1, dr)));
    EXPECT_EQ(demand["unit"].asString(), "kW");
    ASSERT_EQ(demand["t"].size(), 97u);
    EXPECT_EQ(demand["t"][1].asInt64(), (t0 + 900) * 1000);
    EXPECT_NEAR(demand["kw"][1].asDouble(), 2, 1e-4);
    ASSERT_EQ(demand["peaks"].size(), 1u);
    EXPECT_EQ(demand["peaks"][0]["month"].asString(), "2026-12");

    // Rows without values: the plug-in's report of the record (its counters
    // do not move, so nothing grew), not "no readings".
    const std::string raw = scratch.path("raw.db");
    fill_history(raw, site.history->newest(1)->bytes, t0, 120, 60, 0, 0);
    const HistoryReader raw_reader(raw, site.gw->plugin());
    ASSERT_TRUE(parse_energy_request({{"since", "2026-12-16"}, {"until", "2026-12-16"}},
                                     (t0 + 86400) * 1000, req, why));
    const Json::Value day =
        parse_json(HistoryReader::energy_json(1, req, raw_reader.energy(1, req)));
    ASSERT_EQ(day["periods"].size(), 1u);
    EXPECT_EQ(day["periods"][0]["ep_total_kwh"].asDouble(), 0.0);
    EXPECT_FALSE(day["periods"][0]["ep_total_kwh"].isNull());
    EXPECT_EQ(day["periods"][0]["gap_s"].asInt(), 86400 - 119 * 60);  // after the last row

    // Defaults: the last 31 days or 12 weeks or months, the current one included.
    const struct {
        const char* period;
        int64_t now;
        size_t count;
        const char* first;
        const char* last;
    } defaults[] = {
        {"day", t0, 31, "2026-11-16", "2026-12-16"},
        {"week", t0, 12, "2026-W40", "2026-W51"},
        {"month", t0, 12, "2026-01", "2026-12"},
        {"month", 1803859200, 12, "2026-04", "2027-03"},  // 2027-03-01T00:00:00Z
    };
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.first);
        ASSERT_TRUE(parse_energy_request({{"period", d.period}}, d.now * 1000, req, why));
        ASSERT_EQ(req.periods.size(), d.count);
        EXPECT_EQ(req.periods.front().label, d.first);
        EXPECT_EQ(req.periods.back().label, d.last);
    }

    // The route: the meter's own history (a second cycle: one reading alone
    // shows no growth), a year of months by default. The route reads up to
    // the current whole second: the reading waits for it to pass.
    site.cycles(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto res = site.get("/api/meters/1/energy?period=month");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json::Value months = parse_json(res->body);
    ASSERT_EQ(months["periods"].size(), 12u) << res->body;
    EXPECT_FALSE(months["periods"][11]["ep_total_kwh"].isNull()) << res->body;
    EXPECT_TRUE(months["periods"][0]["ep_total_kwh"].isNull()) << res->body;
}

TEST(HttpHistory, ScaledRowsAreKeptAndForgottenWhenTheScalingChanges) {
    Site site;
    site.cycles(1);
    const std::vector<unsigned char> record = site.history->newest(1)->bytes;
    Scratch scratch;
    const std::string db = scratch.path("kept.db");
    const int64_t t0 = 1790000000;
    fill_history(db, record, t0, 300, 1, 0, 0);
    HistoryRequest req;
    std::string why;
    ASSERT_TRUE(parse_history_request(
        {{"since", std::to_string(t0)}, {"until", std::to_string(t0 + 300)}, {"fields", "ua_v"}},
        t0, req, why));
    {
        const HistoryReader reader(db, site.gw->plugin());
        EXPECT_EQ(reader.read(1, req).scaled_now, 300u);
        EXPECT_EQ(reader.read(1, req).scaled_now, 0u);
    }
    // Kept values that a different plug-in would not report are dropped.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_exec(h,
                 "UPDATE scaled_values SET numbers = zeroblob(176); "
                 "UPDATE scaled_meta SET value = 'an older plug-in'",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
    const HistoryReader reader(db, site.gw->plugin());
    const HistorySeries s = reader.read(1, req);
    EXPECT_EQ(s.scaled_now, 300u);
    EXPECT_FLOAT_EQ(s.values[0].at(7), (20000 + 7) / 100.0f);
}

// The Prometheus text format, checked line by line: every sample belongs to
// the family its TYPE line announced, names and labels are well formed,
// label values unescape, no series repeats, counters end in _total.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
};

// A metric or label name at `at`; empty when there is none.
std::string take_name(const std::string& line, size_t& at, bool colons) {
    const size_t from = at;
    auto ok = [&](char c, bool first) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colons && c == ':') ||
               (!first && std::isdigit(static_cast<unsigned char>(c)));
    };
    while (at < line.size() && ok(line[at], at == from)) ++at;
    return line.substr(from, at - from);
}

bool take(const std::string& line, size_t& at, const std::string& word) {
    if (line.compare(at, word.size(), word) != 0) return false;
    at += word.size();
    return true;
}

// Labels from `at` (just past '{') up to and past '}'; false when malformed.
bool take_labels(const std::string& line, size_t& at, std::map<std::string, std::string>& out) {
    while (at < line.size() && line[at] != '}') {
        const std::string name = take_name(line, at, false);
        if (name.empty() || !take(line, at, "=\"")) return false;
        std::string value;
        for (; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] == '\n') return false;
            if (line[at] != '\\') {
                value += line[at];
                continue;
            }
            const char e = ++at < line.size() ? line[at] : 0;
            if (e != '\\' && e != '"' && e != 'n') return false;
            value += e == 'n' ? '\n' : e;
        }
        if (!take(line, at, "\"") || !out.emplace(name, value).second) return false;
        if (at < line.size() && line[at] == ',') ++at;
    }
    return take(line, at, "}");
}

std::vector<Sample> parse_metrics(const std::string& text) {
    std::vector<Sample> out;
    std::set<std::string> families, series;
    std::string family, help_of;
    EXPECT_EQ(text.back(), '\n');
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        size_t at = 0;
        if (take(line, at, "# HELP ")) {
            help_of = take_name(line, at, true);
            EXPECT_TRUE(!help_of.empty() && take(line, at, " ")) << line;
        } else if (take(line, at, "# TYPE ")) {
            family = take_name(line, at, true);
            const std::string type = take(line, at, " ") ? line.substr(at) : "";
            EXPECT_TRUE(type == "counter" || type == "gauge" || type == "untyped") << line;
            EXPECT_EQ(help_of, family) << "HELP before TYPE: " << line;
            EXPECT_TRUE(families.insert(family).second) << "family twice: " << family;
            if (type == "counter") {
                EXPECT_EQ(family.substr(family.size() - 6), "_total") << family;
            }
        } else {
            Sample s;
            s.name = take_name(line, at, true);
            EXPECT_FALSE(s.name.empty()) << "not a metrics line: \"" << line << "\"";
            EXPECT_EQ(s.name, family) << "sample outside its family: " << line;
            if (take(line, at, "{")) {
                EXPECT_TRUE(take_labels(line, at, s.labels)) << "bad labels: " << line;
            }
            const std::string key = line.substr(0, at);
            EXPECT_TRUE(take(line, at, " ")) << line;
            const std::string value = line.substr(at);
            char* end = nullptr;
            s.value = std::strtod(value.c_str(), &end);
            EXPECT_TRUE(!value.empty() && *end == '\0') << "bad value: " << line;
            EXPECT_TRUE(series.insert(key).second) << "series twice: " << line;
            out.push_back(s);
        }
    }
    return out;
}

TEST(HttpMetrics, StrictTextFormatWithTheReportedValues) {
    Site site;
    site.cycles(2);
    auto res = site.get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const auto samples = parse_metrics(res->body);
    std::map<std::string, Sample> by_name;
    for (const auto& s : samples) {
        if (s.name.rfind("kovrin_http_", 0) == 0) continue;  // the listener's, of no meter
        if (s.labels.count("device_id")) {
            EXPECT_EQ(s.labels.at("name"), kMeterName) << s.name;
        }
        if (s.name == "kovrin_errors_total" || s.name == "kovrin_meter_info") continue;
        EXPECT_NE(s.name, "kovrin_uplink_backlog_records") << "no uplink, no backlog";
        by_name[s.name] = s;
        EXPECT_EQ(s.labels.at("device_id"), "1") << s.name;
        EXPECT_EQ(s.labels.at("port"), site.port_link) << s.name;
    }
    EXPECT_EQ(by_name.at("kovrin_up").value, 1);
    EXPECT_EQ(by_name.at("kovrin_cycles_total").value, 2);
    EXPECT_EQ(by_name.at("kovrin_requests_total").value, site.meter().counters().requests);
    EXPECT_GE(by_name.at("kovrin_seconds_since_last_cycle").value, 0);
    // Every value of the report, in its family's base unit, told apart by its labels.
    std::map<std::string, double> series;
    for (const auto& s : samples) {
        std::string key = s.name;
        for (const char* l : {"phase", "phases"})
            if (s.labels.count(l)) key += std::string("{") + l + "=\"" + s.labels.at(l) + "\"}";
        series[key] = s.value;
    }
    const auto want = report_numbers(site.meter().last_report());
    const std::map<std::string, MetricRow> rows = [] {
        std::map<std::string, MetricRow> out;
        for (const MetricRow& r : metric_rows()) out.emplace(r.key, r);
        return out;
    }();
    for (const auto& [key, v] : want) {
        const MetricRow& r = rows.at(key);
        const std::string name = r.family + (*r.labels ? "{" + std::string(r.labels) + "}" : "");
        ASSERT_TRUE(series.count(name)) << name;
        EXPECT_EQ(static_cast<float>(series.at(name) / r.scale), static_cast<float>(v)) << name;
    }
}

// Values that are not current leave the page, so that a collector marks
// their series stale rather than drawing a flat line; the meter's health,
// its age and its counters stay.
TEST(HttpMetrics, AMeterThatIsNotFreshExportsNoValues) {
    const struct {
        const char* state;
        double up;
        bool values;
    } cases[] = {{"fresh", 1, true}, {"stale", 0, false}, {"reloaded", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Site site;
        site.cycles(2);
        site.gw->bus().publish(Event(1, StatusBody{"", c.state}));
        site.gw->bus().flush();
        auto res = site.get("/metrics");
        ASSERT_TRUE(res);
        std::map<std::string, double> found;
        for (const auto& s : parse_metrics(res->body)) found[s.name] = s.value;
        EXPECT_EQ(found.at("kovrin_up"), c.up);
        EXPECT_EQ(found.count("kovrin_seconds_since_last_cycle"), 1u);
        EXPECT_EQ(found.at("kovrin_cycles_total"), 2);
        EXPECT_EQ(found.count("kovrin_requests_total"), 1u);
        for (const char* value : {"kovrin_phase_voltage_volts", "kovrin_total_active_power_watts",
                                  "kovrin_total_active_energy_joules_total"})
            EXPECT_EQ(found.count(value), c.values ? 1u : 0u) << value;
    }
}

// The one table of metric names covers the report, value for value; a
// family is of one kind of quantity, its samples told apart by labels.
TEST(HttpMetrics, EveryReportValueHasOneSeriesOfABaseUnitFamily) {
    const auto& values = report_value_rows();
    const auto& metrics = metric_rows();
    ASSERT_EQ(metrics.size(), values.size());
    std::set<std::string> series;
    std::map<std::string, std::pair<bool, std::string>> families;  // counter?, help
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].key);
        EXPECT_STREQ(metrics[i].key, values[i].key);
        if (!metrics[i].family) {
            EXPECT_STREQ(values[i].key, "updated");
            continue;
        }
        const std::string family = metrics[i].family;
        EXPECT_TRUE(series.insert(family + metrics[i].labels).second) << "series twice";
        const auto kind = std::make_pair(values[i].total, std::string(metrics[i].help));
        EXPECT_EQ(families.emplace(family, kind).first->second, kind) << family;
        EXPECT_EQ(family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0,
                  values[i].total)
            << family;
    }
}

TEST(HttpMetrics, ScaledSamplesKeepTheReportedDigits) {
    const struct {
        const char* name;
        float value;
        double scale;
        const char* sample;
    } cases[] = {
        {"kW to W", 26.88f, 1000, "26880"},
        {"negative kvar", -3.145f, 1000, "-3145"},
        {"kWh to J", 1234.5677f, 3.6e6, "4444443720"},
        {"a small energy", 0.01f, 3.6e6, "36000"},
        {"volts as they are", 230.31f, 1, "230.31"},
        {"not a number", std::nanf(""), 1000, "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(scaled_sample(c.value, c.scale), c.sample) << c.name;
}

// Prometheus's own linter over a real page of metrics (with an uplink's
// families too). It ships with Debian's prometheus package.
TEST(HttpMetrics, PromtoolFindsNothingToLint) {
    const char* promtool = "/usr/bin/promtool";
    if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
    Site site;
    site.cycles(2);
    site.gw->bus().publish(Event(0, UplinkBody{"connected", "", {}}));
    site.gw->bus().flush();
    auto res = site.get("/metrics");
    ASSERT_TRUE(res);
    const std::string page = site.scratch.write("metrics.txt", res->body, 0600);
    const std::string command = std::string(promtool) + " check metrics < '" + page + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, out)) said.append(buf, n);
    EXPECT_EQ(pclose(out), 0) << said;
    EXPECT_EQ(said, "");
}

// The late window and the latest answer seen, as the meter's counters last
// reported them: the meter's own default window before any late frame.
TEST(HttpMetrics, LateWindowAsTheMeterLastReportedIt) {
    Site site;
    site.cycles(1);
    auto late_figures = [&] {
        std::map<std::string, double> found;
        auto res = site.get("/metrics");
        EXPECT_TRUE(res);
        if (!res) return found;
        for (const auto& s : parse_metrics(res->body))
            if (s.name == "kovrin_late_window_seconds" || s.name == "kovrin_widest_late_seconds")
                found[s.name] = s.value;
        return found;
    };
    site.meter().publish_counters();
    site.gw->bus().flush();
    EXPECT_EQ(late_figures(), (std::map<std::string, double>{{"kovrin_late_window_seconds", 2},
                                                             {"kovrin_widest_late_seconds", 0}}));
    CountersBody c;
    c.late_window_ms = 4500;
    c.widest_late_ms = 3000;
    site.gw->bus().publish(Event(1, c));
    site.gw->bus().flush();
    EXPECT_EQ(late_figures(), (std::map<std::string, double>{{"kovrin_late_window_seconds", 4.5},
                                                             {"kovrin_widest_late_seconds", 3}}));
}

TEST(HttpMetrics, UplinkBacklogAsTheUplinkLastReportedIt) {
    Site site;
    site.cycles(1);
    UplinkBody uplink{"dropped", "", {}};
    uplink.counters.backlog = 7;
    uplink.counters.requests = 5;
    uplink.counters.answered = 4;
    uplink.counters.dropped = 1;
    site.gw->bus().publish(Event(0, uplink));
    site.gw->bus().flush();
    auto res = site.get("/metrics");
    ASSERT_TRUE(res);
    std::map<std::string, double> found;
    for (const auto& s : parse_metrics(res->body)) {
        if (s.name.rfind("kovrin_uplink_", 0) != 0) continue;
        found[s.name] = s.value;
        EXPECT_EQ(s.labels, (std::map<std::string, std::string>{{"uplink", "mqtt"}}));
    }
    EXPECT_EQ(found, (std::map<std::string, double>{{"kovrin_uplink_backlog_records", 7},
                                                    {"kovrin_uplink_write_requests_total", 5},
                                                    {"kovrin_uplink_write_results_total", 4},
                                                    {"kovrin_uplink_dropped_total", 1}}));
}

// Each uplink its own samples, labelled by its name; one family each.
TEST(HttpMetrics, EachUplinkHasItsOwnSamples) {
    Site site;
    site.cycles(1);
    UplinkBody lan{"connected", "", {}, "lan"}, central{"dropped", "", {}, "central"};
    lan.counters.backlog = 2;
    central.counters.backlog = 900;
    site.gw->bus().publish(Event(0, lan));
    site.gw->bus().publish(Event(0, central));
    central.counters.backlog = 950;  // the newest report counts
    site.gw->bus().publish(Event(0, central));
    site.gw->bus().flush();
    auto res = site.get("/metrics");
    ASSERT_TRUE(res);
    std::map<std::string, double> backlog;
    for (const auto& s : parse_metrics(res->body))
        if (s.name == "kovrin_uplink_backlog_records") backlog[s.labels.at("uplink")] = s.value;
    EXPECT_EQ(backlog, (std::map<std::string, double>{{"lan", 2}, {"central", 950}}));
    size_t types = 0;
    for (size_t at = 0;
         (at = res->body.find("# TYPE kovrin_uplink_backlog_records", at)) != std::string::npos;
         ++at)
        ++types;
    EXPECT_EQ(types, 1u);
}

TEST(HttpSettingsCheck, ListenAddressesAndTokens) {
    Scratch scratch;
    const std::string good = scratch.write("token", "s3cret-token-0123456789\n", 0600);
    const std::string open = scratch.write("open-token", "s3cret-token-0123456789\n", 0644);
    const std::string shortt = scratch.write("short", "abc\n", 0600);
    const struct {
        const char* name;
        std::string json;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"default", "{}", nullptr},
        {"loopback v4", R"({"listen": "127.0.0.1:8080"})", nullptr},
        {"loopback v6", R"({"listen": "[::1]:0"})", nullptr},
        {"loopback by name", R"({"listen": "localhost:9000"})", nullptr},
        {"any address, no token", R"({"listen": "0.0.0.0:8080"})", "needs http.token_file"},
        {"lan address, no token", R"({"listen": "192.168.1.10:80"})", "needs http.token_file"},
        {"any address with a token", R"({"listen": "0.0.0.0:8080", "token_file": ")" + good + "\"}",
         nullptr},
        {"token open to others", R"({"listen": "0.0.0.0:8080", "token_file": ")" + open + "\"}",
         "open to group or others"},
        {"token too short", R"({"token_file": ")" + shortt + "\"}", "at least 16"},
        {"token missing", R"({"token_file": "/nonexistent/token"})", "not found"},
        {"token two ways", R"({"token_file": ")" + good + R"(", "token_credential": "t"})",
         "use one of them"},
        {"token credential named by a number", R"({"token_credential": 7})",
         "must name a credential"},
        {"port too big", R"({"listen": "127.0.0.1:65536"})", "port 0..65535"},
        {"no port", R"({"listen": "127.0.0.1"})", "HOST:PORT"},
        {"a host name", R"({"listen": "gateway.lan:80"})", "numeric address"},
        {"unknown key", R"({"listen": "127.0.0.1:1", "tokenfile": "x"})",
         "unknown key \"tokenfile\": did you mean \"token_file\"?"},
        {"not an object", R"("127.0.0.1:8080")", "must be an object"},
        {"event streams", R"({"event_streams": 16})", nullptr},
        {"no event stream", R"({"event_streams": 0})", "event_streams must be an integer in 1..64"},
        {"event streams beyond", R"({"event_streams": 65})", "in 1..64"},
        {"event streams as text", R"({"event_streams": "8"})", "in 1..64"},
        {"public address", R"({"public_url": "http://gateway.site.lan:8080/"})", nullptr},
        {"public address over TLS with a path",
         R"({"public_url": "https://203.0.113.7/kovrin/?x=1"})", nullptr},
        {"public IPv6 address", R"({"public_url": "http://[2001:db8::1]:80"})", nullptr},
        {"public address, no scheme", R"({"public_url": "gateway.lan:8080"})",
         "must start with http:// or https://"},
        {"public address of another scheme", R"({"public_url": "ftp://gateway.lan/"})",
         "must start with http://"},
        {"public address without a host", R"({"public_url": "http:///page"})", "no host"},
        {"public address with a password", R"({"public_url": "http://admin:pw@gateway.lan/"})",
         "user or password"},
        {"public address with a space", R"({"public_url": "http://gate way.lan/"})",
         "character a URL does not"},
        {"public address with a bad port", R"({"public_url": "http://gateway.lan:99999/"})",
         "port that is not 1..65535"},
        {"public address as a number", R"({"public_url": 8080})", "must be a string"},
    };
    for (const auto& c : cases) {
        try {
            const HttpSettings s = parse_http_settings(parse_json(c.json));
            EXPECT_EQ(c.error, nullptr) << c.name;
            if (c.json.find("token_file") != std::string::npos) {
                EXPECT_EQ(s.token, "s3cret-token-0123456789") << c.name;
            }
            EXPECT_EQ(s.limits.event_streams, c.json.find("16") != std::string::npos ? 16u : 4u)
                << c.name;
            EXPECT_EQ(s.public_url, parse_json(c.json).get("public_url", "").asString()) << c.name;
        } catch (const ConfigError& e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
        }
    }
}
}  // namespace

namespace {
struct EncodingCase {
    const char* accept_encoding;
    bool zipped;
};

// A text answer is compressed when the client accepts gzip, with any
// weight above zero however it is written.
TEST(HttpReply, CompressedOnlyWhereTheClientAcceptsGzip) {
    const EncodingCase cases[] = {
        {"gzip", true},          {"deflate, gzip;q=0.5", true},
        {"gzip;q=0.001", true},  {"gzip;q=0", false},
        {"gzip;q=0.0", false},   {"gzip; q=0.000", false},
        {"br, gzip;q=0", false}, {"", false},
    };
    HttpReply reply;
    reply.type = "application/json";
    reply.body = std::string(4096, 'a');
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = "GET";
        request.headers = {{"accept-encoding", c.accept_encoding}};
        const std::string out = encode_reply(reply, request, false);
        EXPECT_EQ(out.find("Content-Encoding: gzip") != std::string::npos, c.zipped)
            << c.accept_encoding;
    }
}
}  // namespace
