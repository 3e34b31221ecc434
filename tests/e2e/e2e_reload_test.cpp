// SIGHUP makes a running runner read its configuration again: a good one
// replaces the meters and outputs without losing or repeating a stored
// record, a broken one is refused and polling goes on as it was.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "gw/outputs/history_output.h"

using namespace kovrin::gw;

namespace {
constexpr int kWaitMs = 30000;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A runner with a history over one simulated line of three meters, its
// configuration file rewritten between signals.
class Reload : public testing::Test {
protected:
    Reload() : sim_(sim_path(), {"--slaves", "1-3"}) {}

    Json::Value meter(int id) const {
        Json::Value m = meter_config(sim_.port(), id);
        m["slave"] = id;
        return m;
    }
    std::string config(const std::vector<int>& ids, const std::string& extra = {}) const {
        Json::Value meters(Json::arrayValue);
        for (int id : ids) meters.append(meter(id));
        return with_meters(meters, extra);
    }
    // The configuration of `meters`, with `extra` members ("\"k\": v, ...").
    std::string with_meters(const Json::Value& meters, const std::string& extra = {}) const {
        std::string text = config_json(meters, db_, 50);
        if (!extra.empty()) text.insert(1, extra + ",");
        return text;
    }
    void start(const std::string& text) {
        tmp_.write("gw.json", text);
        gw_ = std::make_unique<Runner>(std::vector<std::string>{"run", "--config", cfg_, "--json"},
                                       err_);
    }
    // Rewrites the file and sends SIGHUP.
    void reload(const std::string& text) {
        tmp_.write("gw.json", text);
        gw_->stop(SIGHUP);
    }
    std::optional<Json::Value> record_of(int id) {
        return gw_->wait_for("record", "device_id", std::to_string(id), kWaitMs);
    }
    // Every meter's stored sequence numbers, in storage order.
    std::map<int, std::vector<int64_t>> stored_seqs() const {
        std::map<int, std::vector<int64_t>> out;
        const HistoryStore store(db_, true);
        store.each(-1, [&](const StoredRecord& r) { out[r.device_id].push_back(r.seq); });
        return out;
    }
    void expect_seqs_without_gap_or_repeat() const {
        for (const auto& [id, seqs] : stored_seqs()) {
            SCOPED_TRACE("meter " + std::to_string(id));
            for (size_t i = 0; i < seqs.size(); ++i) {
                ASSERT_EQ(seqs[i], int64_t(i) + 1);
            }
        }
    }

    TempDir tmp_;
    SimProcess sim_;
    const std::string db_ = tmp_.path("h.db");
    const std::string cfg_ = tmp_.path("gw.json");
    const std::string err_ = tmp_.path("err.txt");
    std::unique_ptr<Runner> gw_;
};

// Meter 3 added, meter 1 renamed, meter 2 removed: the old generation's
// last events all come before the new one's, meter 1 takes its newest
// record back from the history, and every meter's records are stored in
// one run of sequence numbers.
TEST_F(Reload, AGoodConfigurationReplacesTheMetersAndKeepsTheHistory) {
    start(config({1, 2}));
    ASSERT_TRUE(record_of(1));
    ASSERT_TRUE(record_of(2));
    ASSERT_TRUE(record_of(1));

    Json::Value meters(Json::arrayValue);
    meters.append(meter(1));
    meters[0]["name"] = "Incomer";
    meters.append(meter(3));
    reload(with_meters(meters));
    const size_t before = gw_->events.size();
    ASSERT_TRUE(record_of(3)) << slurp(err_);
    const size_t first_new = gw_->events.size() - 1;
    ASSERT_TRUE(record_of(1));
    ASSERT_TRUE(record_of(3));
    gw_->stop(SIGTERM);
    ASSERT_EQ(gw_->finish(kWaitMs), 0) << slurp(err_);

    bool meter_1_loaded = false;
    for (size_t i = before; i < gw_->events.size(); ++i) {
        const Json::Value& e = gw_->events[i];
        const int id = e["device_id"].asInt();
        if (e["event"] == "record" && i > first_new) {
            EXPECT_NE(id, 2) << "after the reload";
        }
        if (e["event"] == "loaded") {
            EXPECT_NE(id, 3) << "a new meter has nothing stored";
            meter_1_loaded = meter_1_loaded || (id == 1 && i < first_new);
        }
    }
    EXPECT_TRUE(meter_1_loaded);
    EXPECT_NE(slurp(err_).find("configuration reloaded: 1 meter added, 1 removed, 1 changed"),
              std::string::npos)
        << slurp(err_);
    const auto seqs = stored_seqs();
    EXPECT_EQ(seqs.count(1) + seqs.count(2) + seqs.count(3), 3u);
    expect_seqs_without_gap_or_repeat();
}

// A loopback port held by the test, for an HTTP page that cannot start.
class HeldPort {
public:
    HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback port");
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// Each broken configuration is refused with its reason on standard error
// and in an error event of device 0, and meter 1 goes on being polled;
// then a good one is taken.
TEST_F(Reload, ABrokenConfigurationIsRefusedAndPollingGoesOn) {
    const HeldPort held;
    const std::string not_a_port = tmp_.write("not-a-port", "");
    Json::Value on_a_file(Json::arrayValue);
    on_a_file.append(meter(1));
    on_a_file[0]["port"] = not_a_port;
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"not JSON", "{\"meters\": [", "not valid JSON"},
        {"a key that check refuses", config({1}, "\"interval_msec\": 100"), "interval_msec"},
        {"a port that is not a serial line", with_meters(on_a_file), "not a character device"},
        {"a page whose port is taken",
         config({1}, "\"http\": {\"listen\": \"127.0.0.1:" + std::to_string(held.port()) + "\"}"),
         "cannot listen on 127.0.0.1:"},
    };
    start(config({1}));
    ASSERT_TRUE(record_of(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reload(c.text);
        const auto refused = gw_->wait_for(
            [&](const Json::Value& e) {
                const std::string m = e["message"].asString();
                return e["event"] == "error" && e["device_id"].asInt() == 0 &&
                       m.rfind("configuration not reloaded: ", 0) == 0 &&
                       m.find(c.reason) != std::string::npos;
            },
            kWaitMs);
        ASSERT_TRUE(refused) << slurp(err_);
        ASSERT_TRUE(record_of(1));
        ASSERT_TRUE(record_of(1));
        EXPECT_NE(slurp(err_).find("kovrin-gw: " + refused->get("message", "").asString() + "\n"),
                  std::string::npos)
            << slurp(err_);
    }
    EXPECT_EQ(gw_->named("loaded").size(), 1u) << "only the page's port ends the generation";
    EXPECT_TRUE(gw_->named("record").size() >= 9u);
    for (const auto& e : gw_->named("record")) {
        EXPECT_EQ(e["device_id"].asInt(), 1);
    }

    reload(config({1, 2}));
    ASSERT_TRUE(record_of(2)) << slurp(err_);
    gw_->stop(SIGTERM);
    ASSERT_EQ(gw_->finish(kWaitMs), 0) << slurp(err_);
    expect_seqs_without_gap_or_repeat();
}

// A refused reload tells every fault that `check` tells of the same file.
TEST_F(Reload, ARefusedReloadTellsEveryFaultCheckTells) {
    Json::Value meters(Json::arrayValue);
    for (int id : {1, 2, 3}) meters.append(meter(id));
    meters[1]["baud"] = 12345;
    meters[2]["slave"] = 1;
    start(config({1}));
    ASSERT_TRUE(record_of(1));
    const std::string broken = tmp_.write("broken.json", with_meters(meters));
    const Finished check =
        run_program({"/bin/sh", "-c", "$KOVRIN_EXEC_WRAPPER \"$0\" check --config \"$1\" 2>&1",
                     gw_path(), broken});
    ASSERT_EQ(check.status, 1) << check.out;
    std::vector<std::string> told;
    std::istringstream lines(check.out);
    const std::string prefix = "kovrin-gw: " + broken + ": ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) told.push_back(line.substr(prefix.size()));
    ASSERT_GE(told.size(), 2u) << check.out;

    reload(slurp(broken));
    std::vector<std::string> refused;
    const std::string refusal = "configuration not reloaded: " + cfg_ + ": ";
    gw_->wait_for(
        [&](const Json::Value& e) {
            const std::string m = e["message"].asString();
            if (e["event"] == "error" && m.rfind(refusal, 0) == 0)
                refused.push_back(m.substr(refusal.size()));
            return refused.size() == told.size();
        },
        kWaitMs);
    EXPECT_EQ(refused, told) << slurp(err_);
    gw_->stop(SIGTERM);
    EXPECT_EQ(gw_->finish(kWaitMs), 0) << slurp(err_);
}

// An interval far longer than the test: the reload's new generation polls
// at once instead of waiting out the old one's sleep.
TEST_F(Reload, AReloadWakesALineThatSleepsUntilItsNextPoll) {
    Json::Value meters(Json::arrayValue);
    meters.append(meter(1));
    const std::string text = config_json(meters, db_, 600000);
    start(text);
    ASSERT_TRUE(record_of(1));
    reload(text);
    ASSERT_TRUE(record_of(1)) << slurp(err_);
    gw_->stop(SIGTERM);
    ASSERT_EQ(gw_->finish(kWaitMs), 0) << slurp(err_);
    EXPECT_NE(slurp(err_).find("configuration reloaded: 0 meters added, 0 removed, 0 changed"),
              std::string::npos)
        << slurp(err_);
    expect_seqs_without_gap_or_repeat();
}
}  // namespace

namespace {
// Waits until `done` holds, looking every 50 ms; false after `limit`.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
}  // namespace

// Standard output into a pipe nobody reads holds up neither a reload nor a
// stop: the blocked output is left behind and named, the new configuration
// polls on, and the stop ends with status 0 as every record is stored.
TEST_F(Reload, AReaderThatStoppedReadingIsLeftBehindAndPollingGoesOn) {
    StoppedReader out(tmp_.path("out.fifo"));
    ASSERT_TRUE(out.open_for_reading());
    tmp_.write("gw.json", config({1, 2, 3}));
    const auto gw = gw_writing_to(out.path(), {"run", "--config", cfg_, "--json"}, err_);
    const auto rows = [&] {
        size_t n = 0;
        if (access(db_.c_str(), F_OK) != 0) return n;  // not made yet
        try {
            for (const auto& [id, seqs] : stored_seqs()) n += seqs.size();
        } catch (const std::exception&) {
            // The file is there before the runner has laid out its tables.
        }
        return n;
    };
    const auto said = [&](const std::string& text) {
        return slurp(err_).find(text) != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return rows() >= 60; })) << "the pipe full well before";
    tmp_.write("gw.json", config({1, 2}));
    gw->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return said("configuration reloaded"); })) << slurp(err_);
    EXPECT_TRUE(said("stdout still busy at the reload, left behind (1 so far)")) << slurp(err_);
    const size_t at_reload = rows();
    EXPECT_TRUE(eventually([&] { return rows() >= at_reload + 40; })) << "polled after the reload";
    gw->signal(SIGTERM);
    const auto status = gw->wait(30000);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << slurp(err_);
    EXPECT_TRUE(said("stdout still busy at the end, left behind (2 so far)")) << slurp(err_);
    expect_seqs_without_gap_or_repeat();
}
