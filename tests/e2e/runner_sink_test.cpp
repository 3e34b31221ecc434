// The runner's parts in one process: the real plug-in on a scripted bus,
// behind the runner's sink, history, alarm states and event log.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/adu.h"
#include "framework/link.h"
#include "framework/scripted_transport.h"
#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/core/events/json_line.h"
#include "gw/core/events/sink.h"
#include "gw/core/line/device_gate.h"
#include "gw/core/line/meter.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/record_fields.h"
#include "gw/core/plugin/record_scaler.h"
#include "gw/core/plugin/report_values.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_output.h"
#include "tests/support/alarm_meter.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {

// A bus that fails the request with the given number (0-based, all kinds).
class FlakyBus : public ScriptedTransport {
public:
    ModbusReply read_registers(int first, int count) override {
        // The number is compared before the base class handles the request, so it equals the count
        // of requests made earlier. The base class still runs for a failing request: the log moves
        // on, and the same number does not match again on the next cycle.
        const bool fail = static_cast<int>(requests.size()) == fail_at;
        ModbusReply r = ScriptedTransport::read_registers(first, count);
        return fail ? ModbusReply::failed("bad CRC") : r;
    }
    // With -1 nothing fails, since a request count is never negative.
    int fail_at = -1;
};

// The order matters: the loop lays 22000 over 4096 to 4108, then ua and the 1500 at 4104 replace
// two of those values. Register 4096 is in hundredths of a volt, so 24500 is reported as 245. The
// eight 32-bit values start at every second register from 8192 and all differ, so a mix-up between
// them would show.
void fill(ScriptedTransport& bus, uint16_t ua) {
    bus.set32(2, 10000);
    bus.set32(4, 200000);
    for (int r = 4096; r < 4109; ++r) bus.registers[r] = 22000;
    bus.registers[4096] = ua;
    bus.registers[4104] = 1500;
    bus.registers[4125] = 5000;
    bus.registers[4131] = 1200;
    for (int i = 0; i < 8; ++i) bus.set32(8192 + 2 * i, 100000 + i);
}

// The process id keeps test runs side by side apart. Within one process the same name gives the
// same path, which lets a second rig open the history the first one left.
std::string temp_path(const char* name) {
    return testing::TempDir() + "kovrin-parts-" + std::to_string(getpid()) + "-" + name;
}

// One meter behind the runner's sink; events are collected as JSON lines.
class RunnerRig {
public:
    // The default device id 4 is the one the tests pass to the history and the alarm states.
    explicit RunnerRig(const std::string& history_path, int device_id = 4) {
        out_ = open_memstream(&buf_, &len_);
        lines_ = std::make_unique<EventLines>(out_, EventLines::Json);
        history = std::make_unique<HistoryStore>(history_path);
        // Committed with each cycle's report.
        stored_ = std::make_unique<HistoryOutput>(*history, bus_, 0, std::chrono::milliseconds(0));
        bus_.add(*stored_, stored_->options());
        bus_.add(*lines_, lines_->options());
        sink = std::make_unique<GatewaySink>(bus_);
        auto transport = std::make_unique<FlakyBus>();
        // The meter takes ownership of the transport below, so the plain pointer is taken first;
        // it is valid only as long as the meter lives.
        bus = transport.get();
        fill(*bus, 22000);
        meter = std::make_unique<Meter>(plugin().create_device(), over_voltage_meter(device_id),
                                        *sink, gate_, std::move(transport));
    }
    ~RunnerRig() {
        // The teardown is spelled out because automatic destruction would take the private members
        // first, so the gate and the bus would go before the meter and the sink that refer to
        // them. Each object goes before what it uses: the meter before the sink, the history
        // output before its store, the line writer before its stream. The buffer is freed last, as
        // fclose may still write to it.
        bus_.flush();  // nothing left for the outputs below
        meter.reset();
        sink.reset();
        stored_.reset();
        history.reset();
        lines_.reset();
        std::fclose(out_);
        std::free(buf_);
    }

    static Plugin& plugin() {
        // Loaded at the first call and shared by every rig in the process, so it outlives the
        // devices created from it.
        static Plugin p(KOVRIN_PLUGIN_PATH);
        return p;
    }

    // Events written since the last call.
    std::vector<Json::Value> events() {
        // Two flushes in this order: the bus hands pending events to the outputs, then the stream
        // brings buf_ and len_ up to date, which open_memstream promises only after a flush or
        // close.
        bus_.flush();
        std::fflush(out_);
        std::vector<Json::Value> out;
        const std::string text(buf_ + seen_, len_ - seen_);
        // An offset is kept rather than a pointer, because the buffer can move as it grows. The
        // whole text counts as seen, so this relies on each flush ending at a line end.
        seen_ = len_;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            Json::Value v;
            Json::Reader().parse(text.substr(start, nl - start), v);
            out.push_back(v);
        }
        return out;
    }
    static std::vector<Json::Value> named(const std::vector<Json::Value>& evs, const char* kind) {
        std::vector<Json::Value> out;
        for (const auto& e : evs)
            if (e["event"].asString() == kind) out.push_back(e);
        return out;
    }

    FlakyBus* bus = nullptr;
    std::unique_ptr<HistoryStore> history;
    std::unique_ptr<GatewaySink> sink;
    std::unique_ptr<Meter> meter;

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    size_t seen_ = 0;
    FILE* out_ = nullptr;
    EventBus bus_;
    std::unique_ptr<EventLines> lines_;
    std::unique_ptr<HistoryOutput> stored_;
    DeviceGate gate_;
};

class RunnerParts : public testing::Test {
protected:
    void TearDown() override {
        // Runs after the test body, when its rigs have closed the store. A file that does not
        // exist is no error here, as the result of remove is ignored.
        for (const char* ext : {"", "-wal", "-shm", "-room"}) std::remove((db + ext).c_str());
    }
    std::string db = temp_path("history.db");
};

TEST_F(RunnerParts, LevelReportsBecomeOneRaiseAndOneClear) {
    RunnerRig rig(db);
    // In volts 220, 245, 246, 230, 220: the alarm is raised at 245 and not again at 246, cleared
    // at 230 and not again at 220. The device still reports its level in each of the five cycles.
    const uint16_t volts[] = {22000, 24500, 24600, 23000, 22000};
    std::vector<std::string> changes;
    int threshold_reports = 0;
    for (uint16_t ua : volts) {
        rig.bus->registers[4096] = ua;
        ASSERT_TRUE(rig.meter->poll());
        const auto evs = rig.events();
        threshold_reports += static_cast<int>(RunnerRig::named(evs, "threshold").size());
        for (const auto& a : RunnerRig::named(evs, "alarm")) {
            EXPECT_EQ(a["signal_id"].asString(), kOverVoltage);
            changes.push_back(a["state"].asString() + "@" + a["value"].asString());
        }
    }
    EXPECT_EQ(threshold_reports, 5);
    EXPECT_EQ(changes, (std::vector<std::string>{"raised@245", "cleared@230"}));
    EXPECT_FALSE(rig.sink->alarms().is_active(4, kOverVoltage));
}

TEST_F(RunnerParts, CycleEventsComeInOrderAndMatchTheStoredRecord) {
    RunnerRig rig(db);
    ASSERT_TRUE(rig.meter->poll());
    std::vector<std::string> kinds;
    const auto evs = rig.events();
    for (const auto& e : evs) kinds.push_back(e["event"].asString());
    // No "alarm" appears, since 220 V changes no alarm state. The indexes into evs below rest on
    // this order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"record", "threshold", "history", "report", "values",
                                               "status"}));
    const auto stored = rig.history->newest(4);
    ASSERT_TRUE(stored);
    EXPECT_EQ(evs[0]["hex"].asString(),
              kovrin::framework::adu::hex(stored->bytes.data(), stored->bytes.size()));
    EXPECT_EQ(evs[0]["data_id"].asInt(), 5156);
    EXPECT_EQ(evs[5]["status"].asString(), "不支持变量");
    EXPECT_DOUBLE_EQ(evs[4]["values"]["ia_a"].asDouble(), 30.0);
    Json::Value report;
    ASSERT_TRUE(Json::Reader().parse(evs[3]["text"].asString(), report));
    EXPECT_DOUBLE_EQ(report["A相电流"].asDouble(), 30.0);  // 1500 at CT 20
}

TEST_F(RunnerParts, ReportIsPublishedOnlyWhenItsTextChanged) {
    RunnerRig rig(db);
    // Three cycles within a few milliseconds: the device's report changes at
    // most at one second boundary in between.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.meter->poll());
    const auto evs = rig.events();
    const auto reports = RunnerRig::named(evs, "report");
    ASSERT_GE(reports.size(), 1u);
    EXPECT_LE(reports.size(), 2u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_NE(reports[i]["text"], reports[i - 1]["text"]);
    // Values go out together with a report, so an unchanged report holds both back, while the
    // record is published in every cycle.
    EXPECT_EQ(RunnerRig::named(evs, "values").size(), reports.size());
    EXPECT_EQ(RunnerRig::named(evs, "record").size(), 3u);
}

TEST_F(RunnerParts, StoredRecordScalesToTheValuesOfItsCycle) {
    RunnerRig rig(db);
    rig.bus->registers[4096] = 23456;
    ASSERT_TRUE(rig.meter->poll());
    const auto values = RunnerRig::named(rig.events(), "values");
    ASSERT_EQ(values.size(), 1u);
    ReportNumbers scaled;
    ASSERT_TRUE(RecordScaler(RunnerRig::plugin()).scale(rig.history->newest(4)->bytes, scaled));
    const auto& rows = report_value_rows();
    // Numbers and rows are paired by index, so their counts must agree first. The loop leaves out
    // the last row.
    ASSERT_EQ(scaled.numbers.size(), rows.size());
    // The event's numbers are written short; each reads back as the same float.
    for (size_t i = 0; i + 1 < rows.size(); ++i)
        EXPECT_EQ(static_cast<float>(scaled.numbers[i]), values[0]["values"][rows[i].key].asFloat())
            << rows[i].key;
    EXPECT_FALSE(RecordScaler(RunnerRig::plugin()).scale({1, 2, 3}, scaled));
}

TEST_F(RunnerParts, BrokenCyclePublishesNothingAndTheNextRecovers) {
    RunnerRig rig(db);
    // The first two reads succeed, so the cycle breaks with part of its data already read; none of
    // it may reach the events or the history.
    rig.bus->fail_at = 2;  // the third read of the first cycle
    EXPECT_FALSE(rig.meter->poll());
    auto evs = rig.events();
    ASSERT_EQ(RunnerRig::named(evs, "error").size(), 1u);
    EXPECT_EQ(RunnerRig::named(evs, "error")[0]["message"].asString(), "bad CRC");
    EXPECT_TRUE(RunnerRig::named(evs, "record").empty());
    EXPECT_TRUE(RunnerRig::named(evs, "report").empty());
    EXPECT_EQ(rig.meter->cycles(), 0u);
    EXPECT_FALSE(rig.history->newest(4));

    EXPECT_TRUE(rig.meter->poll());
    evs = rig.events();
    EXPECT_EQ(RunnerRig::named(evs, "record").size(), 1u);
    EXPECT_EQ(rig.meter->cycles(), 1u);
    EXPECT_EQ(rig.meter->counters().errors, 1u);
}

TEST_F(RunnerParts, StatusTurnsStaleWhenTimeMovesOnAndFreshAfterACycle) {
    RunnerRig rig(db);
    // Each poll moves the meter's clock by 31 s, so ages of 31 and 62 s are reached without
    // waiting.
    rig.meter->set_clock_step(31);
    ASSERT_TRUE(rig.meter->poll());
    // The current count is the number of the next request, so the coming poll fails at its first
    // read. It must be set anew before each poll that should fail; the fourth poll leaves it
    // behind and succeeds.
    rig.bus->fail_at = static_cast<int>(rig.bus->requests.size());
    EXPECT_FALSE(rig.meter->poll());  // 31 s: still fresh
    rig.bus->fail_at = static_cast<int>(rig.bus->requests.size());
    EXPECT_FALSE(rig.meter->poll());  // 62 s: stale
    ASSERT_TRUE(rig.meter->poll());
    std::vector<std::string> statuses;
    for (const auto& e : RunnerRig::named(rig.events(), "status"))
        statuses.push_back(e["status"].asString());
    // Four polls give three entries: the second poll leaves the status as it was, and only a
    // change is published.
    EXPECT_EQ(statuses, (std::vector<std::string>{"不支持变量", "数据已超时", "不支持变量"}));
}

TEST_F(RunnerParts, NewestStoredRecordIsHandedBackAtStart) {
    std::string first_hex;
    {
        // The inner block destroys this rig, and with it closes the store, before the second one
        // opens the same path.
        RunnerRig rig(db);
        rig.bus->registers[4096] = 23456;
        ASSERT_TRUE(rig.meter->poll());
        ASSERT_TRUE(rig.meter->poll());
        first_hex = RunnerRig::named(rig.events(), "record").back()["hex"].asString();
    }
    RunnerRig again(db);
    EXPECT_EQ(again.meter->status(), "");
    const auto kept = again.history->newest_record(4);
    ASSERT_TRUE(kept);
    // What the replay makes is as of the record, not of now.
    sleep(1);
    // The replay publishes events and sets the status as a cycle would, but reads nothing from the
    // bus and leaves the cycle count at 0.
    ASSERT_TRUE(again.meter->reload(*kept));
    const auto evs = again.events();
    const std::string stored_ts = iso_time(kept->stored_at);
    for (const auto& e : evs) EXPECT_EQ(e["ts"].asString(), stored_ts) << e["event"].asString();
    ASSERT_EQ(RunnerRig::named(evs, "values").size(), 1u);
    EXPECT_EQ(RunnerRig::named(evs, "values")[0]["values"]["updated"].asString(),
              record_update_text(kept->bytes));
    EXPECT_EQ(RunnerRig::named(evs, "status").back()["state"].asString(), "reloaded");
    ASSERT_EQ(RunnerRig::named(evs, "loaded").size(), 1u);
    EXPECT_EQ(RunnerRig::named(evs, "loaded")[0]["hex"].asString(), first_hex);
    const auto records = RunnerRig::named(evs, "record");
    ASSERT_EQ(records.size(), 1u);
    // Everything but the update time stamp (the last 7 bytes) is the stored record.
    EXPECT_EQ(records[0]["hex"].asString().substr(0, 212), first_hex.substr(0, 212));
    EXPECT_EQ(again.meter->status(), "不支持变量");
    EXPECT_EQ(again.meter->cycles(), 0u);
}
}  // namespace
