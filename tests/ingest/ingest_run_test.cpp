// kovrin-ingest as a program between a real Mosquitto and a real
// PostgreSQL: records through the broker into the store, a PostgreSQL
// restart waited out, a SIGKILL in the middle of a batch repaired by
// resend requests (answered here as a runner's uplink answers them).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "broker.h"
#include "gw/commands/child_process.h"
#include "ingest/pg.h"
#include "pg_fixture.h"
#include "records_fixture.h"

using namespace kovrin::ingest;

namespace {
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/kovrin-ingest-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
};

bool eventually(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

int64_t count_of(const std::string& conninfo, const std::string& sql) {
    try {
        Pg db(conninfo);
        const auto rows = db.query(sql);
        return rows.empty() ? -1 : std::stoll(rows[0][0]);
    } catch (const PgError&) {
        return -1;
    }
}

// Publishes records [first, last] of one meter as JSON `record` messages.
void publish(const Broker& broker, const std::string& gateway, int device, int64_t first,
             int64_t last) {
    TempDir dir;
    {
        std::ofstream lines(dir.path + "/lines");
        for (int64_t s = first; s <= last; ++s)
            lines << record_message(gateway, device, s).payload << "\n";
    }
    const std::string topic = "kovrin/" + gateway + "/" + std::to_string(device) + "/record";
    kovrin::gw::ChildProcess pub({"/bin/sh", "-c",
                                  "exec mosquitto_pub -h 127.0.0.1 -p " +
                                      std::to_string(broker.port()) + " -q 1 -t " + topic + " -l"},
                                 {}, dir.path + "/lines");
    ASSERT_TRUE(pub.wait(30000).has_value());
}

class Ingest {
public:
    Ingest(const std::string& dir, const Broker& broker, const std::string& conninfo)
        : config_(dir + "/ingest.json"), log_(dir + "/ingest.log") {
        std::ofstream(config_) << R"({"brokers": [{"url": ")" << broker.url()
                               << R"("}], "postgres": ")" << conninfo
                               << R"(", "client_id": "ingest-test", "resend_after_s": 1})";
        start();
    }
    void start() {
        proc_ = std::make_unique<kovrin::gw::ChildProcess>(
            std::vector<std::string>{KOVRIN_INGEST_PATH, "run", "--config", config_}, log_);
    }
    kovrin::gw::ChildProcess& proc() { return *proc_; }
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string config_, log_;
    std::unique_ptr<kovrin::gw::ChildProcess> proc_;
};

// Answers resend requests as the runner does: the records asked for again,
// then {"from", "to", "sent", "result": "sent"}.
class ScriptedResend {
public:
    ScriptedResend(const Broker& broker, const std::string& file)
        : broker_(broker), sub_(broker, file, {"kovrin/+/+/resend"}) {}
    // Answers the requests not answered yet (each one, repeats too); how
    // many.
    int answer() {
        int n = 0;
        const std::vector<Received> got = sub_.received();
        for (; answered_ < got.size(); ++answered_) {
            const Received& r = got[answered_];
            const auto from = std::stoll(r.payload.substr(r.payload.find("\"from\":") + 7));
            const auto to = std::stoll(r.payload.substr(r.payload.find("\"to\":") + 5));
            publish(broker_, "g1", 1, from, to);
            ++n;
        }
        return n;
    }

private:
    const Broker& broker_;
    Subscriber sub_;
    size_t answered_ = 0;
};
}  // namespace

TEST(IngestRun, APostgresRestartIsWaitedOut) {
    TempDir dir;
    PrivateCluster tdb;  // restarted: the suite's cluster serves tests beside this one
    Broker broker(dir.path);
    Ingest ingest(dir.path, broker, tdb.conninfo());
    publish(broker, "g1", 1, 1, 200);
    ASSERT_TRUE(eventually(
        [&] { return count_of(tdb.conninfo(), "SELECT count(*) FROM records") == 200; }, 30))
        << ingest.log();
    tdb.restart();
    publish(broker, "g1", 1, 201, 400);
    ASSERT_TRUE(eventually(
        [&] { return count_of(tdb.conninfo(), "SELECT count(*) FROM records") == 400; }, 60))
        << ingest.log();
    EXPECT_FALSE(ingest.proc().wait(0).has_value()) << ingest.log();
    ingest.proc().signal(SIGTERM);
    EXPECT_EQ(ingest.proc().wait(10000), 0) << ingest.log();
}

TEST(IngestRun, ASigkillInTheMiddleOfABatchLosesNothingOnceGapsAreRepaired) {
    TempDir dir;
    TestDatabase tdb;
    // What the broker holds for the ingest while it is away is not bounded:
    // the records lost are those it had acknowledged before the kill.
    Broker broker(dir.path, "max_queued_messages 0\n");
    ScriptedResend resend(broker, dir.path + "/resend.txt");
    Ingest ingest(dir.path, broker, tdb.conninfo());
    const std::string count = "SELECT count(*) FROM records";
    std::thread sender([&] { publish(broker, "g1", 1, 1, 20000); });
    ASSERT_TRUE(eventually([&] { return count_of(tdb.conninfo(), count) > 0; }, 30))
        << ingest.log();
    ingest.proc().signal(SIGKILL);
    ingest.proc().wait(5000);
    sender.join();
    ingest.start();
    // What follows shows the meter's newest; what was lost shows as gaps.
    publish(broker, "g1", 1, 20001, 20010);
    int asked = 0;
    const bool whole = eventually(
        [&] {
            asked += resend.answer();
            return count_of(tdb.conninfo(), count) == 20010 &&
                   count_of(tdb.conninfo(), "SELECT held FROM meters") == 20010;
        },
        90);
    EXPECT_TRUE(whole) << count_of(tdb.conninfo(), count) << " records\n" << ingest.log();
    EXPECT_EQ(count_of(tdb.conninfo(), "SELECT count(*) FROM gaps"), 0);
    // The kill lost records it had taken: they came back through a resend.
    EXPECT_GT(asked, 0);
    EXPECT_EQ(count_of(tdb.conninfo(), "SELECT min(seq) FROM records"), 1);
    ingest.proc().signal(SIGTERM);
    EXPECT_EQ(ingest.proc().wait(10000), 0) << ingest.log();
}
