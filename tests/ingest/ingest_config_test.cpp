// The ingest's configuration: defaults, and every fault named.
#include "ingest/ingest_config.h"

#include <gtest/gtest.h>

#include "gw/core/config/config.h"

using namespace kovrin::ingest;

namespace {
// EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a function
// that returns one. A slip in a test's JSON thus marks the test failed, and is not taken for a
// configuration fault.
Json::Value parsed(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << text;
    return v;
}

// Gives the message of the refusal, or an empty string if the configuration was accepted. No
// expected part is found in an empty string, so a wrongly accepted text fails its case. Exceptions
// of other types pass through and fail the test.
std::string fault_of(const std::string& text) {
    try {
        parse_ingest_config(parsed(text));
    } catch (const kovrin::gw::ConfigError& e) {
        return e.what();
    }
    return "";
}

// One valid broker as a bare JSON object, to be set between the brackets of a "brokers" list.
// Being a char array, it needs a std::string on its left before + can join it to a literal.
const char kBroker[] = R"({"url": "mqtt://127.0.0.1:1883"})";
}  // namespace

TEST(IngestConfig, DefaultsOfAMinimalConfiguration) {
    const IngestConfig c = parse_ingest_config(
        parsed(std::string(R"({"brokers": [)") + kBroker + R"(], "postgres": "dbname=kovrin"})"));
    // Must stop the test if it fails, since the lines below index the first broker.
    ASSERT_EQ(c.brokers.size(), 1u);
    // Host and port come from the url in kBroker; the topics and the two numbers after them are
    // defaults, as the text gives none of them.
    EXPECT_EQ(c.brokers[0].host, "127.0.0.1");
    EXPECT_EQ(c.brokers[0].port, 1883);
    EXPECT_EQ(c.brokers[0].topics,
              (std::vector<std::string>{"kovrin/+/+/records", "kovrin/+/+/record"}));
    EXPECT_EQ(c.resend_after_s, 60);
    EXPECT_EQ(c.keep_raw_days, 30);
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the rest of the id open.
    EXPECT_EQ(c.client_id.rfind("kovrin-ingest-", 0), 0u);
    EXPECT_EQ(subscription(c, "kovrin/+/+/record"), "kovrin/+/+/record");
    // A copy, so that the same configuration is seen without and with a group. In MQTT, a
    // `$share/<group>/` prefix makes the broker hand each message to one member of the group
    // instead of to all of them.
    IngestConfig shared = c;
    shared.shared_group = "central";
    EXPECT_EQ(subscription(shared, "kovrin/+/+/record"), "$share/central/kovrin/+/+/record");
}

TEST(IngestConfig, FaultsNameTheirKey) {
    // A bare member without braces or commas: each case puts it where its own text needs it.
    const std::string pg = R"("postgres": "dbname=kovrin")";
    // Each text breaks one rule and is otherwise complete, so the message can be traced to that
    // rule. A new case should keep "brokers" and "postgres" valid unless they are its subject.
    const struct {
        const char* name;
        std::string text;
        const char* fault;
    } cases[] = {
        {"no brokers", "{" + pg + "}", "\"brokers\" must be a list"},
        {"empty broker list", R"({"brokers": [], )" + pg + "}", "\"brokers\" must be a list"},
        {"no postgres", std::string(R"({"brokers": [)") + kBroker + "]}",
         "\"postgres\" is required"},
        {"password in postgres",
         std::string(R"({"brokers": [)") + kBroker + R"(], "postgres": "dbname=k password=x"})",
         "must hold no password"},
        {"password in a postgres URI",
         std::string(R"({"brokers": [)") + kBroker +
             R"(], "postgres": "postgresql://u:secret@h/db"})",
         "must hold no password"},
        {"unknown top key",
         std::string(R"({"brokers": [)") + kBroker + "], " + pg + R"(, "resend_after": 5})",
         "did you mean \"resend_after_s\""},
        {"bad url", R"({"brokers": [{"url": "http://x"}], )" + pg + "}",
         "\"brokers\"[0]: \"url\" must start with mqtt://"},
        {"bad port", R"({"brokers": [{"url": "mqtt://h:0"}], )" + pg + "}", "port must be from 1"},
        {"user in url", R"({"brokers": [{"url": "mqtt://u:p@h"}], )" + pg + "}",
         "must hold no user or password"},
        {"password key",
         R"({"brokers": [{"url": "mqtt://h", "username": "u", "password": "x"}], )" + pg + "}",
         "\"password\" is not kept"},
        {"password without user",
         R"({"brokers": [{"url": "mqtt://h", "password_file": "/p"}], )" + pg + "}",
         "a password needs \"username\""},
        {"ca without tls", R"({"brokers": [{"url": "mqtt://h", "ca_file": "/ca"}], )" + pg + "}",
         "\"ca_file\" needs an mqtts:// url"},
        {"shared topic",
         R"({"brokers": [{"url": "mqtt://h", "topics": ["$share/g/a/+/record"]}], )" + pg + "}",
         "use \"shared_group\""},
        {"group with a slash",
         std::string(R"({"brokers": [)") + kBroker + "], " + pg + R"(, "shared_group": "a/b"})",
         "\"shared_group\""},
        {"resend_after_s zero",
         std::string(R"({"brokers": [)") + kBroker + "], " + pg + R"(, "resend_after_s": 0})",
         "\"resend_after_s\" must be an integer from 1"},
        {"keep_raw_days text",
         std::string(R"({"brokers": [)") + kBroker + "], " + pg + R"(, "keep_raw_days": "30"})",
         "\"keep_raw_days\" must be an integer"},
    };
    for (const auto& c : cases) {
        const std::string fault = fault_of(c.text);
        // Looks for a part of the message, so the wording around it may change without breaking
        // the case.
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
    }
}

TEST(IngestConfig, EveryFaultAtOnce) {
    const std::string fault = fault_of(
        R"({"brokers": [{"url": "x"}, {"url": "mqtt://h", "ca_file": "c"}], "keep_raw_days": 0})");
    for (const char* part :
         {"\"brokers\"[0]", "\"brokers\"[1]", "\"postgres\"", "\"keep_raw_days\""})
        EXPECT_NE(fault.find(part), std::string::npos) << part << " in " << fault;
}
