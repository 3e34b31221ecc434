// The framework's link: line settings as a device configuration gives them,
// retries of failed exchanges, and the failures counted by kind.
#include "framework/link.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "framework/scripted_transport.h"
#include "host/spmodbus.h"

using namespace kovrin::framework;

namespace {
// The link hands a good reply to process_payload() and a final failure to on_error(), so the two
// counters show which way each exchange ended.
class CountingDevice : public SPModbus {
public:
    int process_payload(tab_type, unsigned) override { return ++payloads; }
    int on_error() override { return ++errors; }
    int LoadFromCache(const unsigned char*, int) override { return 0; }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    void RoundDone() override {}
    int payloads = 0, errors = 0;
};

// Takes any JSON root, since two cases pass an array and a bare string. Text that does not parse
// fails the test through EXPECT_TRUE, which does not stop it, so `v` is returned either way.
Json::Value parse(const std::string& text) {
    Json::Value v;
    std::string errs;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
    return v;
}

TEST(LineSettings, OutOfRangeSettingsAreRefusedNamingTheKey) {
    struct Case {
        const char* settings;
        const char* error;  // nullptr: accepted
    };
    // Each expected text is looked for as a part of last_error, so it need only hold the key and
    // what matters of the reason. Slave 247 is accepted, while 0 and 248 are refused. A baud rate
    // can be refused in two ways: -9600 lies outside 1..4000000, while 14400 lies inside it but is
    // not a speed.
    const Case cases[] = {
        {R"({"port":"/dev/ttyS1"})", nullptr},
        {R"({"port":"tcp://127.0.0.1:502","slave":247,"retries":2})", nullptr},
        {R"({"port":"/dev/ttyS1","baud":115200,"data_bits":7,"stop_bits":2,
             "rs485":{"rts":"down","delay_us":500}})",
         nullptr},
        {R"({"baud":14400})", "\"baud\" 14400 is not a speed"},
        {R"({"baud":19201})", "\"baud\" 19201"},
        {R"({"baud":10})", "\"baud\" 10"},
        {R"({"baud":-9600})", "\"baud\" must be an integer in 1..4000000"},
        {R"({"slave":0})", "\"slave\" must be an integer in 1..247"},
        {R"({"slave":248})", "\"slave\""},
        {R"({"timeout_ms":300000000})", "\"timeout_ms\" must be an integer in 1..60000"},
        {R"({"timeout_ms":0})", "\"timeout_ms\""},
        {R"({"pause_ms":-1})", "\"pause_ms\" must be an integer in 0..10000"},
        {R"({"pause_ms":2147483647})", "\"pause_ms\""},
        {R"({"byte_timeout_ms":-5})", "\"byte_timeout_ms\""},
        {R"({"data_bits":6})", "\"data_bits\" must be an integer in 7..8"},
        {R"({"stop_bits":3})", "\"stop_bits\""},
        {R"({"parity":"X"})", "\"parity\" must be one of \"N\", \"E\", \"O\""},
        {R"({"retries":-1})", "\"retries\""},
        {R"({"rs485":{"rts":"sideways"}})", "rs485: \"rts\" must be one of \"up\", \"down\""},
        {R"({"rs485":true})", "\"rs485\" must be an object"},
        {R"({"port":"udp://h:1"})", "bad port: udp://h:1: unknown scheme"},
        {R"({"port":"tcp://h:99999"})", "bad port"},
        {R"([{"port":"/dev/ttyS1"}])", "the device configuration is not a JSON object"},
        {R"("/dev/ttyS1")", "the device configuration is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // A new device for each case, so that last_error cannot hold the text of an earlier
        // refusal.
        CountingDevice dev;
        const int rc = dev.InitSetting(parse(c.settings));
        if (!c.error) {
            EXPECT_EQ(rc, 0) << dev.link().last_error;
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_NE(dev.link().last_error.find(c.error), std::string::npos) << dev.link().last_error;
    }
}

size_t kind_at(ErrorKind k) { return index_of(k); }

// A failed exchange is repeated up to "retries" times; only the last
// failure counts as an error, under its kind, and reaches the device.
TEST(LinkRetries, AFailureIsRepeatedBeforeItCounts) {
    struct Case {
        const char* name;
        int retries;
        std::vector<ModbusReply> script;
        int payloads, errors;
        uint64_t retried;
        const char* told;  // the failure the runner is told, or ""
    };
    const auto crc = ModbusReply::failed("bad CRC", ErrorKind::Crc);
    const auto tout = ModbusReply::failed("time-out", ErrorKind::Timeout);
    const auto ok = ModbusReply::ok({1, 2, 3, 4});
    // In the third row, 2 retries allow three attempts, which use up crc, crc and tout: one error,
    // two retries, and the text of the last failure. In the fourth, the skipped attempt counts as
    // a retry, but the failure told is still the CRC one before it.
    const Case cases[] = {
        {"no retries: one failure breaks off", 0, {crc, ok}, 0, 1, 0, "bad CRC"},
        {"a retry that answers", 1, {crc, ok}, 1, 0, 1, ""},
        {"every retry fails", 2, {crc, crc, tout}, 0, 1, 2, "time-out (after 2 retries)"},
        {"a skipped retry keeps the failure",
         3,
         {crc, ModbusReply::skipped("stopping")},
         0,
         1,
         1,
         "bad CRC (after 1 retry)"},
        {"a skipped exchange is no error", 3, {ModbusReply::skipped("waiting")}, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingDevice dev;
        auto bus = std::make_unique<ScriptedTransport>();
        // The script is filled before the transport moves into the link, because `bus` is null
        // afterwards.
        for (const auto& r : c.script) bus->script.push_back(r);
        ModbusLink& link = dev.link();
        link.transport = std::move(bus);
        link.retries = c.retries;
        std::vector<std::string> told;
        link.on_failure = [&](const std::string& why) { told.push_back(why); };
        dev.modbus_read_registers(2, 4);
        // True is expected in every row, even for a failed or skipped exchange, so only the
        // counters tell the outcomes apart.
        EXPECT_TRUE(link.service(dev));
        EXPECT_EQ(dev.payloads, c.payloads);
        EXPECT_EQ(dev.errors, c.errors);
        EXPECT_EQ(link.counters.errors, static_cast<uint64_t>(c.errors));
        EXPECT_EQ(link.counters.retries, c.retried);
        // The whole list is compared, so a second call for one exchange would fail as well. An
        // empty text in the row means that on_failure must not be called at all.
        EXPECT_EQ(told, *c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
    }
}

TEST(LinkCounters, FailuresAreCountedByKindAndInTotal) {
    CountingDevice dev;
    auto bus = std::make_unique<ScriptedTransport>();
    for (ErrorKind k : {ErrorKind::Crc, ErrorKind::Timeout, ErrorKind::Crc, ErrorKind::Port})
        bus->script.push_back(ModbusReply::failed("x", k));
    ModbusLink& link = dev.link();
    link.transport = std::move(bus);
    // Four failures are scripted for five rounds; the last round finds the script used up and is
    // expected to count as the one reply. The totals need a link that does not retry by default:
    // with one retry, each exchange would use up two failures and errors would be 2.
    for (int i = 0; i < 5; ++i) {
        dev.modbus_read_registers(2, 4);
        link.service(dev);
    }
    EXPECT_EQ(link.counters.errors, 4u);
    EXPECT_EQ(link.counters.replies, 1u);
    EXPECT_EQ(link.counters.by_kind[kind_at(ErrorKind::Crc)], 2u);
    EXPECT_EQ(link.counters.by_kind[kind_at(ErrorKind::Timeout)], 1u);
    EXPECT_EQ(link.counters.by_kind[kind_at(ErrorKind::Port)], 1u);
    EXPECT_EQ(link.counters.by_kind[kind_at(ErrorKind::Exception)], 0u);
    std::set<std::string> names;
    // An entry's place must equal index_of() its kind, which is also the index into by_kind, so
    // that one index finds both a count and its name.
    for (size_t i = 0; i < kErrorKindNames.size(); ++i) {
        EXPECT_EQ(index_of(kErrorKindNames[i].kind), i) << "the table is in enum order";
        names.insert(kErrorKindNames[i].name);
    }
    // The set drops duplicates, so equal sizes show that no two kinds share a name.
    EXPECT_EQ(names.size(), kErrorKindNames.size());
}
}  // namespace
