// Write requests on <prefix>/<device>/set/<register> against a broker of the
// test's own: every request gets exactly one result, only canonical numbers
// in range reach the meter, and the counters account for every request.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "broker.h"
#include "e2e_support.h"
#include "gw/outputs/mqtt/mqtt_output.h"

using namespace kovrin::gw;

namespace {
// Has to equal the prefix parse_mqtt_config derives from "gw", since the section in Site sets
// none.
const std::string kPrefix = "kovrin/gw";
// Requests that only tell when the uplink answers.
const std::string kProbes = kPrefix + "/999/set/6";

// A client of the test: publishes requests, collects every result.
class Requester {
public:
    explicit Requester(const Broker& broker) {
        // The callbacks are set before connecting, and the constructor returns only once the
        // subscription is acknowledged or 20 s have passed. Results of requests sent afterwards
        // therefore find the subscription in place.
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        // 0 lifts the limit on QoS 1 messages in flight, so the flood is not held back by the
        // client waiting for acknowledgements.
        mosquitto_max_inflight_messages_set(mosq_, 0);
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                // The callbacks are plain C functions and capture nothing; the object comes back
                // as the pointer given to mosquitto_new. They run on the client's loop thread,
                // hence the lock around the members the waiting methods read.
                auto* r = static_cast<Requester*>(self);
                std::lock_guard<std::mutex> lock(r->mutex_);
                const std::string topic = m->topic;
                // Answers to probes are kept apart and not counted, since their number depends on
                // timing and would upset wait_for. The match is on the start of the topic:
                // 999/set/61000 is a probe, while the table's 999/set/1 is not.
                if (topic.rfind(kProbes, 0) == 0) {
                    r->probes_.insert(topic);
                } else {
                    r->results_[topic].push_back(std::string(static_cast<const char*>(m->payload),
                                                             static_cast<size_t>(m->payloadlen)));
                    ++r->count_;
                }
                r->arrived_.notify_all();
            });
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
            auto* r = static_cast<Requester*>(self);
            std::lock_guard<std::mutex> lock(r->mutex_);
            ++r->acknowledged_;
            r->arrived_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* r = static_cast<Requester*>(self);
            std::lock_guard<std::mutex> lock(r->mutex_);
            r->subscribed_ = true;
            r->arrived_.notify_all();
        });
        EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 30), MOSQ_ERR_SUCCESS);
        mosquitto_subscribe(mosq_, nullptr, (kPrefix + "/+/set/+/result").c_str(), 1);
        mosquitto_loop_start(mosq_);
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [this] { return subscribed_; });
    }
    ~Requester() {
        mosquitto_disconnect(mosq_);
        // After the disconnect the loop thread ends by itself, and false makes this call wait for
        // it instead of cancelling it. Destroying the client comes last, when no callback can run
        // any more.
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    void send(const std::string& topic, const std::string& payload, bool retain = false) {
        // The payload goes out by its size and not as a C string, so the case with a NUL reaches
        // the uplink with all 6 bytes.
        EXPECT_EQ(mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                    payload.data(), 1, retain),
                  MOSQ_ERR_SUCCESS);
    }
    // Waits until the broker has taken every request sent.
    bool all_taken(size_t sent) {
        // At QoS 1 the publish callback comes with the broker's acknowledgement. The count covers
        // everything this client has published, probes included, so `sent` has to count them too.
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return acknowledged_ >= sent; });
    }
    // Once the uplink answers: requests to a meter nobody has until one is
    // answered (the uplink subscribes just after it says it is connected).
    bool answered_a_probe() {
        for (int i = 0; i < 60; ++i) {
            // The number is appended to the 6, giving registers 61000 to 61059: valid ones, so the
            // request is refused for its meter alone and nothing is written. Each try has a topic
            // of its own and waits 1 s; a late answer to an earlier try is stored but does not end
            // the wait.
            const std::string topic = kProbes + std::to_string(1000 + i);
            send(topic, "1");
            std::unique_lock<std::mutex> lock(mutex_);
            if (arrived_.wait_for(lock, std::chrono::seconds(1),
                                  [&] { return probes_.count(topic + "/result") > 0; })) {
                return true;
            }
        }
        return false;
    }
    // Waits until `n` results arrived in all; the results by topic.
    std::map<std::string, std::vector<std::string>> wait_for(size_t n, int seconds) {
        // On a timeout it returns what has arrived so far without a word, so the caller must check
        // the results itself.
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(seconds), [&] { return count_ >= n; });
        return results_;
    }

private:
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool subscribed_ = false;
    size_t count_ = 0;
    size_t acknowledged_ = 0;
    std::map<std::string, std::vector<std::string>> results_;  // but the probes'
    std::set<std::string> probes_;
};

// The bus's uplink events, for the counters.
class UplinkEvents : public Output {
public:
    // Keeps the counters of the newest uplink event in whatever state it reports, while
    // `connected_` stays true once set.
    void write(const std::vector<Event>& batch) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : batch) {
            const auto* u = e.as<UplinkBody>();
            if (!u) continue;
            last_ = u->counters;
            if (u->state == "connected") connected_ = true;
        }
    }
    bool connected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_;
    }
    UplinkCounters last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    UplinkCounters last_;
    bool connected_ = false;
};

// An uplink with writes on whose meter 1 takes every write.
struct Site {
    explicit Site(const Broker& broker) {
        Json::Value section;
        section["url"] = broker.url();
        section["writes"] = true;
        section["discovery"] = false;
        uplink = std::make_unique<MqttOutput>(
            parse_mqtt_config(section, "gw"), DiscoverySite{"gw", "", 1000}, "",
            std::vector<MqttOutput::MeterInfo>{{1, "", "", {}}}, "", bus,
            [this](int device, int reg, int value, std::function<void(const std::string&)> done) {
                // Requests for another meter are answered but not recorded. The flood sends half
                // its requests this way, so `writes` shows only what meter 1 took.
                if (device != 1) return done("refused: no meter " + std::to_string(device));
                {
                    // The inner block releases the mutex before done() is called, so the uplink's
                    // answer never runs under the test's lock.
                    std::lock_guard<std::mutex> lock(mutex);
                    writes.emplace_back(device, reg, value);
                }
                done("written");
            });
        bus.add(*uplink, uplink->options());
        bus.add(events, OutputOptions("events").taking({EventKind::Uplink}));
    }
    // Finishes the bus while every member still exists. The write handler uses `mutex` and
    // `writes`, which are declared after `uplink` and so are destroyed before it.
    ~Site() { bus.finish(); }
    // Asks the uplink for its counters (they come with a meter's).
    UplinkCounters counters() {
        bus.publish(Event(1, CountersBody{}));
        bus.flush();  // the uplink's answer to it, handled by `events`
        return events.last();
    }
    // Each round asks for the counters because that is what brings the uplink's events onto the
    // bus; sleeping alone would not show the connection. It gives up after 400 rounds of 50 ms,
    // about 20 s.
    bool wait_connected() {
        for (int i = 0; i < 400 && !events.connected(); ++i) {
            counters();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return events.connected();
    }

    EventBus bus;
    UplinkEvents events;
    std::unique_ptr<MqttOutput> uplink;
    std::mutex mutex;
    std::vector<std::tuple<int, int, int>> writes;
};

// How a request reaches the uplink.
enum class Sent {
    Live,
    RetainedBefore,  // kept by the broker before the uplink subscribed
    RetainedLive,    // retained by its sender, delivered at once
};

// The topic levels are strings so that a case can spell a device or register that is no number at
// all. `result` is the full value of the answer's "result" member, matched with its quotes, so a
// longer text does not pass.
struct SetCase {
    const char* name;
    std::string device;  // topic levels
    std::string reg;
    std::string payload;
    const char* result;
    Sent sent = Sent::Live;
};

const char kBadValue[] = "refused: the value must be a 16-bit integer";
const char kBadRegister[] = "refused: the register must be a number from 0 to 65535";
const char kBadDevice[] = "refused: the device must be a number from 0 to 999999999";

// A value may be signed or unsigned 16 bits: -5 and 65535 are written, -32769 and 65536 refused.
// Each number has one accepted spelling, so 07, +5 and -0 are refused although they parse. The
// results are looked up by topic, so a new case needs a pair of device and register that no other
// case uses.
const std::vector<SetCase> kCases = {
    {"a value", "1", "4096", "7", "written"},
    {"a negative value", "1", "4097", "-5", "written"},
    {"the top of both ranges", "1", "65535", "65535", "written"},
    {"zero everywhere", "1", "0", "0", "written"},
    {"a NUL and junk after the value", "1", "4098", std::string("7\0junk", 6), kBadValue},
    {"a space before the value", "1", "4099", " 5", kBadValue},
    {"a plus sign", "1", "4100", "+5", kBadValue},
    {"minus zero", "1", "4101", "-0", kBadValue},
    {"a leading zero", "1", "4102", "07", kBadValue},
    {"beyond 16 bits", "1", "4103", "65536", kBadValue},
    {"below 16 bits", "1", "4104", "-32769", kBadValue},
    {"no value", "1", "4105", "", kBadValue},
    {"a register beyond 16 bits", "1", "65536", "1", kBadRegister},
    {"a negative register", "1", "-1", "1", kBadRegister},
    {"a register as a word", "1", "abc", "1", kBadRegister},
    {"no register", "1", "", "1", kBadRegister},
    {"a register of 10 digits", "1", "1234567890", "1", kBadRegister},
    {"a negative device", "-1", "1", "1", kBadDevice},
    {"a space before the device", " 1", "1", "1", kBadDevice},
    {"a device as a word", "abc", "1", "1", kBadDevice},
    {"a device nobody has", "999", "1", "1", "refused: no meter 999"},
    {"a retained request", "1", "4106", "1", "refused: a retained request is not carried out",
     Sent::RetainedBefore},
    // On MQTT 5 the broker passes the sender's retain flag on (retain as
    // published); 3.1.1 would clear it and the request would be written.
    {"a retained request published live", "1", "4107", "1",
     "refused: a retained request is not carried out", Sent::RetainedLive},
};

std::string topic_of(const SetCase& c) { return kPrefix + "/" + c.device + "/set/" + c.reg; }

// The order of the set-up matters: the requester subscribes first, the retained request is in the
// broker before the uplink exists, and the live requests wait until a probe is answered. A live
// request sent before the uplink subscribes would not be delivered to it and would never get a
// result.
TEST(MqttSetRequests, EveryRequestGetsOneResultAndOnlyCanonicalNumbersAreWritten) {
    if (mosquitto_program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    TempDir tmp;
    Broker broker(tmp.path(""));
    Requester requester(broker);
    for (const SetCase& c : kCases)
        if (c.sent == Sent::RetainedBefore) requester.send(topic_of(c), c.payload, true);
    // 1 is the number of RetainedBefore cases in the table; another such case needs a higher
    // number here.
    ASSERT_TRUE(requester.all_taken(1));
    Site site(broker);
    ASSERT_TRUE(site.wait_connected());
    ASSERT_TRUE(requester.answered_a_probe());
    for (const SetCase& c : kCases)
        if (c.sent != Sent::RetainedBefore)
            requester.send(topic_of(c), c.payload, c.sent == Sent::RetainedLive);
    // The count includes the retained request, answered when the uplink subscribed. A missing
    // answer costs the full 60 s and then shows as a missing topic below.
    const auto results = requester.wait_for(kCases.size(), 60);
    for (const SetCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto it = results.find(topic_of(c) + "/result");
        ASSERT_NE(it, results.end());
        ASSERT_EQ(it->second.size(), 1u);
        EXPECT_NE(it->second[0].find(std::string("\"result\":\"") + c.result + "\""),
                  std::string::npos)
            << it->second[0];
    }
    std::lock_guard<std::mutex> lock(site.mutex);
    // A set, because the order of the writes is not under test. It would also hide a write done
    // twice, so the size of the list is checked separately.
    const std::set<std::tuple<int, int, int>> written(site.writes.begin(), site.writes.end());
    EXPECT_EQ(written, (std::set<std::tuple<int, int, int>>{
                           {1, 4096, 7}, {1, 4097, -5}, {1, 65535, 65535}, {1, 0, 0}}));
    EXPECT_EQ(site.writes.size(), 4u);
}

// Odd numbers go to meter 1 and are written, even ones to meter 2 and are refused; both kinds must
// be answered and counted alike. The number is also the register, 0 to 4999, so every request has
// its own topic and a doubled answer shows as two payloads under one.
TEST(MqttSetRequests, AFloodIsAnsweredInFullAndTheCountersAccountForEveryRequest) {
    if (mosquitto_program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    constexpr int kFlood = 5000;
    TempDir tmp;
    // The broker's own queue for a client holds 1000 messages by default and
    // lets the rest go unseen by the client: here it may hold the flood.
    Broker broker(tmp.path(""), "max_queued_messages 0\n");
    Site site(broker);
    ASSERT_TRUE(site.wait_connected());
    Requester requester(broker);
    ASSERT_TRUE(requester.answered_a_probe());
    // The probes are requests too and have already been counted, so the flood is measured as the
    // difference from here.
    const UplinkCounters before = site.counters();
    for (int i = 0; i < kFlood; ++i)
        requester.send(kPrefix + "/" + (i % 2 ? "1" : "2") + "/set/" + std::to_string(i),
                       std::to_string(i));
    const auto results = requester.wait_for(kFlood, 120);
    size_t answers = 0;
    for (const auto& [topic, payloads] : results) {
        EXPECT_EQ(payloads.size(), 1u) << topic;
        answers += payloads.size();
    }
    EXPECT_EQ(answers, static_cast<size_t>(kFlood));
    UplinkCounters c{};
    // The last results can arrive before the counters that include them, so they are asked for
    // again, for up to about 20 s, until `answered` has grown by the whole flood.
    for (int i = 0; i < 400 && (c = site.counters()).answered < before.answered + kFlood; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.requests - before.requests, static_cast<uint64_t>(kFlood));
    EXPECT_EQ(c.answered - before.answered, static_cast<uint64_t>(kFlood));
    // Not a difference: nothing may have been dropped since the uplink started, probes included.
    EXPECT_EQ(c.dropped, 0u);
}
}  // namespace
