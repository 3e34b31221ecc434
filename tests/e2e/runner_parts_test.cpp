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

#include "framework/link.h"
#include "framework/scripted_transport.h"
#include "gw/core/config.h"
#include "gw/core/device_gate.h"
#include "gw/core/event.h"
#include "gw/core/json_line.h"
#include "gw/core/meter.h"
#include "gw/core/plugin_loader.h"
#include "gw/core/record_fields.h"
#include "gw/core/record_scaler.h"
#include "gw/core/report_values.h"
#include "gw/core/sink.h"
#include "gw/outputs/event_lines.h"
#include "gw/outputs/history_output.h"
#include "tests/support/alarm_meter.h"

namespace {

// A bus that fails the request with the given number (0-based, all kinds).
class FlakyBus : public ScriptedTransport {
public:
    // The number of the request is taken before the base class adds it to requests, so the first
    // one is 0. A failing request still goes through the base class and is counted; the next one
    // has a higher number and succeeds without fail_at being reset.
    ModbusReply read_registers(int first, int count) override {
        const bool fail = static_cast<int>(requests.size()) == fail_at;
        ModbusReply r = ScriptedTransport::read_registers(first, count);
        return fail ? ModbusReply::failed("bad CRC") : r;
    }
    // No request has the number -1, so nothing fails until a test sets this.
    int fail_at = -1;
};

// Puts a reading without alarm on the bus. Voltages are in hundredths: 22000 is 220 V and 24500 is
// 245 V. The loop writes register 4096 as well, so ua must be stored after it.
void fill(ScriptedTransport& bus, uint16_t ua) {
    bus.set32(2, 10000);
    bus.set32(4, 200000);
    for (int r = 4096; r < 4109; ++r) bus.registers[r] = 22000;
    bus.registers[4096] = ua;
    bus.registers[4104] = 1500;
    bus.registers[4125] = 5000;
    bus.registers[4131] = 1200;
    // Each value takes two registers, hence the step of 2. All eight differ, so two energies
    // exchanged by mistake would not look alike.
    for (int i = 0; i < 8; ++i) bus.set32(8192 + 2 * i, 100000 + i);
}

std::string temp_path(const char* name) {
    return testing::TempDir() + "kovrin-parts-" + std::to_string(getpid()) + "-" + name;
}

// One meter behind the runner's sink; events are collected as JSON lines.
class RunnerRig {
public:
    // Built from the back to the front: the outputs are on the bus before the meter exists, so no
    // event can be missed. The history comes before the JSON lines in the list of outputs.
    explicit RunnerRig(const std::string& history_path, int device_id = 4) {
        out_ = open_memstream(&buf_, &len_);
        lines_ = std::make_unique<EventLines>(out_, EventLines::Json);
        history = std::make_unique<HistoryStore>(history_path);
        // Committed with each cycle's report.
        stored_ = std::make_unique<HistoryOutput>(*history, bus_, 0, std::chrono::milliseconds(0));
        bus_.add(*stored_);
        bus_.add(*lines_);
        sink = std::make_unique<GatewaySink>(bus_);
        auto transport = std::make_unique<FlakyBus>();
        // Taken before the transport is moved into the meter. The meter owns it from then on, so
        // this pointer is good only as long as the meter lives.
        bus = transport.get();
        fill(*bus, 22000);
        meter = std::make_unique<Meter>(plugin().create_device(), over_voltage_meter(device_id),
                                        *sink, gate_, std::move(transport));
    }
    // Taken apart against the direction of use: the meter before its sink, the history output
    // before the store it writes to, the lines before their stream. The buffer is freed after
    // fclose, because closing a memory stream can still write to it.
    ~RunnerRig() {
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
        static Plugin p(KOVRIN_PLUGIN_PATH);
        return p;
    }

    // Events written since the last call.
    std::vector<Json::Value> events() {
        // Two flushes in this order: the bus hands its queued events to the line writer, then
        // fflush brings buf_ and len_ up to date, which a memory stream does only on a flush or
        // close.
        bus_.flush();
        std::fflush(out_);
        std::vector<Json::Value> out;
        // seen_ is an offset and not a pointer, since the stream may move its buffer when it
        // grows.
        const std::string text(buf_ + seen_, len_ - seen_);
        seen_ = len_;
        size_t start = 0;
        // Takes complete lines only, one JSON object per line; the search starts again just behind
        // the last line end.
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            Json::Value v;
            Json::Reader().parse(text.substr(start, nl - start), v);
            out.push_back(v);
        }
        return out;
    }
    // Keeps the order of the events, so front() and back() of the result are the oldest and the
    // newest of that kind.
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
    // Runs after the test body, when its rigs are gone and the database is closed. The path is the
    // same for all tests of this process, so a file left here would give the next test records it
    // did not write.
    void TearDown() override {
        for (const char* ext : {"", "-wal", "-shm"}) std::remove((db + ext).c_str());
    }
    std::string db = temp_path("history.db");
};

TEST_F(RunnerParts, LevelReportsBecomeOneRaiseAndOneClear) {
    RunnerRig rig(db);
    // 220, 245, 246, 230 and 220 V. The second high reading must not raise the alarm again, and
    // the second normal one must not clear it again.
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
    // The plug-in reports its level in each of the five cycles; the sink turns these reports into
    // the two changes below.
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
    // The indices used below (0 record, 3 report, 4 values, 5 status) rest on this order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"record", "threshold", "history", "report", "values",
                                               "status"}));
    const auto stored = rig.history->newest(4);
    ASSERT_TRUE(stored);
    // The published record and the stored one must be the same bytes, not just the same values.
    EXPECT_EQ(evs[0]["hex"].asString(), to_hex(stored->bytes.data(), stored->bytes.size()));
    EXPECT_EQ(evs[0]["data_id"].asInt(), 5156);
    EXPECT_EQ(evs[5]["status"].asString(), "不支持变量");
    EXPECT_DOUBLE_EQ(evs[4]["values"]["ia_a"].asDouble(), 30.0);
    Json::Value report;
    // The report is JSON carried as a text inside the event, so it needs a parse of its own.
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
    // Neighbours must differ; a report equal to the one before it should not have been published.
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_NE(reports[i]["text"], reports[i - 1]["text"]);
    // A values event goes with a published report, while a record comes out in each cycle, changed
    // or not.
    EXPECT_EQ(RunnerRig::named(evs, "values").size(), reports.size());
    EXPECT_EQ(RunnerRig::named(evs, "record").size(), 3u);
}

TEST_F(RunnerParts, StoredRecordScalesToTheValuesOfItsCycle) {
    RunnerRig rig(db);
    // 234.56 V has no exact float, so a difference in scaling or rounding between the two ways
    // would show.
    rig.bus->registers[4096] = 23456;
    ASSERT_TRUE(rig.meter->poll());
    const auto values = RunnerRig::named(rig.events(), "values");
    ASSERT_EQ(values.size(), 1u);
    ReportNumbers scaled;
    // Goes the other way round: the stored raw bytes are scaled again, without the meter, and must
    // give the numbers its report had.
    ASSERT_TRUE(RecordScaler(RunnerRig::plugin()).scale(rig.history->newest(4)->bytes, scaled));
    const auto& rows = report_value_rows();
    ASSERT_EQ(scaled.numbers.size(), rows.size());
    // The event's numbers are written short; each reads back as the same float.
    for (size_t i = 0; i + 1 < rows.size(); ++i)
        EXPECT_EQ(static_cast<float>(scaled.numbers[i]), values[0]["values"][rows[i].key].asFloat())
            << rows[i].key;
    // Three bytes are no record; scale() has to say so by its result.
    EXPECT_FALSE(RecordScaler(RunnerRig::plugin()).scale({1, 2, 3}, scaled));
}

TEST_F(RunnerParts, BrokenCyclePublishesNothingAndTheNextRecovers) {
    RunnerRig rig(db);
    rig.bus->fail_at = 2;  // the third read of the first cycle
    EXPECT_FALSE(rig.meter->poll());
    auto evs = rig.events();
    ASSERT_EQ(RunnerRig::named(evs, "error").size(), 1u);
    EXPECT_EQ(RunnerRig::named(evs, "error")[0]["message"].asString(), "bad CRC");
    EXPECT_TRUE(RunnerRig::named(evs, "record").empty());
    EXPECT_TRUE(RunnerRig::named(evs, "report").empty());
    EXPECT_EQ(rig.meter->cycles(), 0u);
    // The reads before the failed one were good, but a cycle is stored whole or not at all.
    EXPECT_FALSE(rig.history->newest(4));

    // fail_at is still 2, but the bus has counted past it, so this cycle runs through.
    EXPECT_TRUE(rig.meter->poll());
    evs = rig.events();
    EXPECT_EQ(RunnerRig::named(evs, "record").size(), 1u);
    EXPECT_EQ(rig.meter->cycles(), 1u);
    // The good cycle does not reset the error count.
    EXPECT_EQ(rig.meter->counters().errors, 1u);
}

TEST_F(RunnerParts, StatusTurnsStaleWhenTimeMovesOnAndFreshAfterACycle) {
    RunnerRig rig(db);
    // Moves the meter's clock on by 31 s with each poll, so the test need not wait. The limit for
    // stale data must lie between the 31 s and the 62 s reached below.
    rig.meter->set_clock_step(31);
    ASSERT_TRUE(rig.meter->poll());
    // requests.size() is the number of the next request, so the first read of the next cycle
    // fails.
    rig.bus->fail_at = static_cast<int>(rig.bus->requests.size());
    EXPECT_FALSE(rig.meter->poll());  // 31 s: still fresh
    rig.bus->fail_at = static_cast<int>(rig.bus->requests.size());
    EXPECT_FALSE(rig.meter->poll());  // 62 s: stale
    ASSERT_TRUE(rig.meter->poll());
    std::vector<std::string> statuses;
    for (const auto& e : RunnerRig::named(rig.events(), "status"))
        statuses.push_back(e["status"].asString());
    // Three entries for four polls: the second poll left the status as it was, and only a change
    // is published.
    EXPECT_EQ(statuses, (std::vector<std::string>{"不支持变量", "数据已超时", "不支持变量"}));
}

TEST_F(RunnerParts, NewestStoredRecordIsHandedBackAtStart) {
    std::string first_hex;
    {
        RunnerRig rig(db);
        // Not the 22000 that a new rig starts with, so the record found later can only have come
        // from the database.
        rig.bus->registers[4096] = 23456;
        ASSERT_TRUE(rig.meter->poll());
        ASSERT_TRUE(rig.meter->poll());
        // Two cycles were stored; back() is the newer one, which the second rig must find.
        first_hex = RunnerRig::named(rig.events(), "record").back()["hex"].asString();
    }
    RunnerRig again(db);
    EXPECT_EQ(again.meter->status(), "");
    ASSERT_TRUE(again.meter->reload(*again.history->newest_record(4)));
    const auto evs = again.events();
    ASSERT_EQ(RunnerRig::named(evs, "loaded").size(), 1u);
    EXPECT_EQ(RunnerRig::named(evs, "loaded")[0]["hex"].asString(), first_hex);
    const auto records = RunnerRig::named(evs, "record");
    // 212 hex digits are 106 bytes: the record's 113 without the 7 of the time stamp.
    ASSERT_EQ(records.size(), 1u);
    // Everything but the update time stamp (the last 7 bytes) is the stored record.
    EXPECT_EQ(records[0]["hex"].asString().substr(0, 212), first_hex.substr(0, 212));
    EXPECT_EQ(again.meter->status(), "不支持变量");
    // A reloaded record brings the status back but is not counted as a cycle.
    EXPECT_EQ(again.meter->cycles(), 0u);
}

TEST(HistoryStore, KeepsEveryRecordPerMeterInOrder) {
    const std::string db = temp_path("store.db");
    {
        HistoryStore store(db);
        for (unsigned char b : {1, 2, 3}) {
            const unsigned char rec[3] = {b, b, b};
            // Records 1 and 3 go to meter 7 and record 2 to meter 8, so the meters are mixed in
            // the order of storing.
            store.add(b == 2 ? 8 : 7, rec, sizeof rec);
        }
        EXPECT_EQ(store.newest(7)->bytes, (std::vector<unsigned char>{3, 3, 3}));
        EXPECT_EQ(store.newest(8)->bytes, (std::vector<unsigned char>{2, 2, 2}));
        EXPECT_FALSE(store.newest(9));
    }
    const HistoryStore reopened(db, true);
    std::vector<int> order;
    // -1 asks for the records of all meters; they come in the order they were added, not grouped
    // by meter.
    reopened.each(-1, [&](const StoredRecord& r) { order.push_back(r.bytes[0]); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    order.clear();
    reopened.each(7, [&](const StoredRecord& r) { order.push_back(r.bytes[0]); });
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    for (const char* ext : {"", "-wal", "-shm"}) std::remove((db + ext).c_str());
}

// Builds a record by hand, so the decoder is checked against known bytes and not against the
// plug-in's own output.
TEST(RecordFields, DecodesPairsHighWordFirstAndSignedPowers) {
    std::vector<unsigned char> rec(113, 0);
    // Inside a word the low byte comes first, while a pair of words has its high word first:
    // 200000 is 0x00030D40 and lies in the record as 03 00 40 0D.
    auto put = [&](size_t at, uint16_t w) {
        rec[at] = static_cast<unsigned char>(w & 0xff);
        rec[at + 1] = static_cast<unsigned char>(w >> 8);
    };
    rec[0] = 9;
    put(8, 0x0003);   // ct high word
    put(10, 0x0D40);  // ct low word: 0x30D40 = 200000
    // 0xFF9C is 65436 without a sign; 65436 - 65536 = -100.
    put(38, 0xFF9C);  // pa = -100
    // With the low word left at 0 the pair is 0x80000000, the smallest signed 32-bit number.
    put(74, 0x8000);  // ep_a high word, top bit set
    put(106, 2024);
    rec[108] = 1;
    rec[109] = 2;
    rec[110] = 3;
    rec[111] = 4;
    rec[112] = 5;
    const auto names = record_field_names();
    const auto fields = decode_record(rec);
    ASSERT_EQ(fields.size(), names.size());
    // Looks a field up by its name, so the test does not depend on the order of the columns. An
    // unknown name gives "missing", which then appears in the failure text.
    auto field = [&](const std::string& n) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == n) return fields[i];
        return std::string("missing");
    };
    EXPECT_EQ(field("device_id"), "9");
    EXPECT_EQ(field("ct"), "200000");
    EXPECT_EQ(field("pa"), "-100");
    EXPECT_EQ(field("ep_a"), "-2147483648");
    EXPECT_EQ(field("update_time"), "2024-01-02 03:04:05");
    // One byte short of a record: the decoder gives no fields rather than some of them.
    EXPECT_TRUE(decode_record(std::vector<unsigned char>(112)).empty());
}

// Names from the dynamic symbol table, as nm prints them. An empty set means that nm could not be
// started or listed nothing, so callers check for that.
std::set<std::string> dynamic_symbols(const std::string& file, const char* which) {
    std::set<std::string> out;
    const std::string cmd = std::string(KOVRIN_NM) + " -D " + which + " " + file;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        // The name is the last word of a line, whether or not an address stands before it. A
        // version behind '@' is cut off, so that a needed and a provided symbol compare equal by
        // name.
        std::string name = s.substr(s.rfind(' ') + 1);
        name = name.substr(0, name.find('@'));
        out.insert(name);
    }
    pclose(p);
    return out;
}

// Libraries the plug-in loads itself (libstdc++, jsoncpp, libc, ...).
std::vector<std::string> own_libraries(const std::string& file) {
    std::vector<std::string> out;
    FILE* p = popen(("ldd " + file).c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        const std::string s(line);
        const auto arrow = s.find("=> /");
        if (arrow == std::string::npos) continue;
        // The offset 3 skips "=> ", so the path starts at its slash: "libm.so.6 => /lib/libm.so.6
        // (0x...)" gives "/lib/libm.so.6". Lines without a path behind the arrow were passed over
        // above.
        out.push_back(s.substr(arrow + 3, s.find(' ', arrow + 3) - arrow - 3));
    }
    pclose(p);
    return out;
}

// The plug-in must run in a gateway that offers only what the host library
// does: the runner may not quietly supply anything else it needs.
TEST(RunnerBinary, SuppliesNothingThePluginNeedsBeyondTheHostLibrary) {
    const auto needed = dynamic_symbols(KOVRIN_PLUGIN_PATH, "--undefined-only");
    auto provided = dynamic_symbols(KOVRIN_HOST_PATH, "--defined-only");
    ASSERT_FALSE(needed.empty());
    // The type information of SPModbus must be among the host library's symbols. If it is not, the
    // list was not read properly and the comparison would mean nothing.
    ASSERT_TRUE(provided.count("_ZTI8SPModbus"));
    const auto libs = own_libraries(KOVRIN_PLUGIN_PATH);
    // Without this list, symbols from libstdc++ or libc would look as if only the runner supplied
    // them.
    if (libs.empty()) GTEST_SKIP() << "ldd cannot list the plug-in's libraries here";
    for (const auto& lib : libs)
        for (const auto& sym : dynamic_symbols(lib, "--defined-only")) provided.insert(sym);
    // A symbol of the runner fails only if the plug-in needs it and neither the host library nor
    // the plug-in's own libraries offer it.
    for (const auto& sym : dynamic_symbols(KOVRIN_GW_PATH, "--defined-only"))
        EXPECT_TRUE(!needed.count(sym) || provided.count(sym)) << sym;
}

TEST(ReportTable, ReadingsKeepTheirDecimalsAndRatiosStayWhole) {
    const std::string table =
        report_table(R"({"CT":20,"A相电压":230.0,"B相相角":0.0,"更新时间":"2026-1-2 3:4:5"})");
    struct Case {
        const char* key;
        const char* shown;
    };
    // The blank in front is part of the match: " 0.0 °" is not found in "10.0 °", nor " 20 " in
    // "120 ".
    const Case cases[] = {{"CT", " 20 "},
                          {"A相电压", " 230.00 V"},
                          {"B相相角", " 0.0 °"},
                          {"更新时间", " 2026-01-02 03:04:05"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto at = table.find(c.key);
        ASSERT_NE(at, std::string::npos) << table;
        // The value stands before the key in its row, so the piece cut out runs from the start of
        // the row to the key's first byte.
        const std::string line =
            table.substr(table.rfind('\n', at) + 1, at - table.rfind('\n', at));
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    }
}

// The plug-in writes its update time unpadded; a person reads it padded.
TEST(ReportTable, UpdateTimesArePaddedAndOtherTextsKept) {
    // Only a text that is a date and time from end to end is padded; with " extra" behind it, or
    // without a time, it comes back unchanged.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"2026-1-2 3:4:5", "2026-01-02 03:04:05"},
        {"2026-12-18 18:56:0", "2026-12-18 18:56:00"},
        {"2026-12-18 18:56:00", "2026-12-18 18:56:00"},
        {"2026-1-2 3:4:5 extra", "2026-1-2 3:4:5 extra"},
        {"2026-1-2", "2026-1-2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(padded_update_time(c.text), c.shown) << c.text;
}

// An alarm's value for a person: rounded to its unit's decimals, with the
// unit; what is not a number of a known signal stays as the plug-in wrote it.
TEST(ReadableTexts, AlarmValuesAreRoundedToTheirUnit) {
    // Volts get two decimals and amperes three, so 401.5 becomes 401.50 V and 400.5 becomes
    // 400.500 A. "nan" and "220,3" are kept as they are, although a lenient number reader would
    // accept at least the start of them.
    const struct {
        const char* signal;
        const char* value;
        const char* shown;
    } cases[] = {
        {"110200010010", "220.300003", "220.30 V"},
        {"110200240010", "401.5", "401.50 V"},
        {"110200160010", "400.5", "400.500 A"},
        {"120200220010", "0", "0.00 V"},
        {"110200010010", "-3.25", "-3.25 V"},
        {"000000000000", "220.300003", "220.300003"},
        {"110200010010", "220,3", "220,3"},
        {"110200010010", "nan", "nan"},
        {"110200010010", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signal_value_text(c.signal, c.value), c.shown) << c.signal << " " << c.value;
    // The plain name goes in front and the plug-in's own text is kept in brackets; for an unknown
    // signal that text stands alone.
    EXPECT_EQ(signal_readable("110200010010", "001#低压配电屏A相电压过高"),
              "Phase A voltage high (001#低压配电屏A相电压过高)");
    EXPECT_EQ(signal_readable("000000000000", "text"), "text");
}

// The report's own compact text is read without the general JSON parser;
// every text must read as that parser reads it, the odd ones included.
TEST(ReportNumbers, EveryTextReadsAsTheJsonParserReadsIt) {
    // The rows give no expected numbers, since the full parser is the measure. A new odd text
    // needs only a name and the text itself.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"as the writer gives it: characters beyond ASCII escaped",
         R"({"A\u76f8\u7535\u538b":230.50000762939453,"CT":20,"PT":1,)"
         R"("\u9891\u7387":50.009998321533203,"\u66f4\u65b0\u65f6\u95f4":"2026-1-2 3:4:5"})"
         "\n"},
        {"characters beyond ASCII as they are",
         R"({"A相电压":230.5,"CT":20,"正向有功电能":37050.0,"频率":50.01,"更新时间":"2026-1-2"})"},
        {"short escapes and a surrogate pair",
         R"({"\u9891\u7387":1,"x\n\"\/":2,"\ud83d\ude00":3})"},
        {"an escaped NUL", R"({"\u9891\u7387\u0000":1})"},
        {"empty", "{}"},
        {"white space between members", "{ \"频率\" : 49.98 , \"CT\": 5 }"},
        {"a key repeated: the last holds", R"({"频率":49.98,"频率":50.02})"},
        {"negative zero and negatives", R"({"A相电压":-0,"B相电压":-0.0,"C相电压":-12.5})"},
        {"exponents", R"({"A相电压":2.305e2,"B相电压":1E-3,"C相电压":5e+1})"},
        {"integers past 2^53 and past 64 bits",
         R"({"A相电压":9007199254740993,"B相电压":18446744073709551615,"C相电压":99999999999999999999})"},
        {"out of range", R"({"A相电压":1e400})"},
        {"a leading zero", R"({"A相电压":0230})"},
        {"a string with an escape", R"({"更新时间":"2026\u002d1-2","频率":50})"},
        {"a string where a number belongs", R"({"频率":"50.01"})"},
        {"true, false and null", R"({"频率":true,"CT":false,"PT":null})"},
        {"nested", R"({"频率":{"v":50},"CT":[1]})"},
        {"unknown keys", R"({"x":1,"频率":50.5,"y":"z"})"},
        {"trailing text", R"({"频率":50.5}x)"},
        {"cut short", R"({"频率":50.)"},
        {"not an object", "[1,2]"},
        {"not JSON", "value report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportNumbers fast, full;
        const bool read = parse_report(c.text, fast);
        // Both readers must also agree on what cannot be read; after a shared refusal there are no
        // numbers to compare.
        ASSERT_EQ(read, parse_report_full(c.text, full));
        if (!read) continue;
        EXPECT_EQ(fast.updated, full.updated);
        ASSERT_EQ(fast.numbers.size(), full.numbers.size());
        for (size_t i = 0; i < fast.numbers.size(); ++i) {
            const double a = fast.numbers[i], b = full.numbers[i];
            // A plain == is not enough: NaN differs from itself, and -0.0 equals 0.0 although the
            // sign is printed.
            EXPECT_TRUE((std::isnan(a) && std::isnan(b)) ||
                        (a == b && std::signbit(a) == std::signbit(b)))
                << report_value_rows()[i].key << ": " << a << " against " << b;
        }
    }
}

TEST(JsonLine, EscapesWhatJsonNeedsAndKeepsUtf8) {
    EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(json_quote("数据已超时"), "\"数据已超时\"");
    // Members appear in the order of the calls, so the text can be compared as a whole.
    EXPECT_EQ(JsonLine().str("event", "x").num("n", -3).boolean("b", true).text(),
              "{\"event\":\"x\",\"n\":-3,\"b\":true}");
}

TEST(JsonLine, RealsAreShortAndReadBackAsTheSameFloat) {
    // 230.6f is about 230.600006 as a double, but "230.6" already reads back as the same float, so
    // the extra digits are dropped. JSON has no NaN, hence null.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {20.0, "20"},   {230.6f, "230.6"}, {37050.0, "37050"},     {0.954f, "0.954"},
        {-1.5, "-1.5"}, {1e-6f, "1e-06"},  {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_real(c.value), c.text) << c.value;
}

// The shortest of "%.1g" to "%.9g" that reads back as the float, plain
// between 1e-4 and 1e9: json_real must give it for every float.
std::string shortest_by_search(float f) {
    char buf[40];
    const double v = f;
    // Nine significant digits tell any two floats apart, so a finite value finds its text within
    // the loop. For 100 the first try, "1e+02", reads back correctly but is refused as an exponent
    // in the plain range; three digits give "100".
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtof(buf, nullptr) == f &&
            (!std::strchr(buf, 'e') || std::fabs(v) >= 1e9 || std::fabs(v) < 1e-4))
            return buf;
    }
    return "";
}

TEST(JsonLine, RealsOfEveryMagnitudeAsTheSearchFromOneDigitGivesThem) {
    std::vector<float> floats;
    // Powers of ten and the floats on either side of them, where the number of digits changes. The
    // range starts below the smallest normal float, so subnormal values are included.
    for (int e = -40; e <= 38; ++e) {
        const float p = std::pow(10.0f, static_cast<float>(e));
        for (float f : {p, std::nextafter(p, 0.0f), std::nextafter(p, HUGE_VALF)})
            floats.push_back(f);
    }
    // The spacing of floats changes at powers of two, so the neighbours below and above lie at
    // different distances.
    for (int e = -126; e <= 127; ++e) {
        const float p = std::ldexp(1.0f, e);
        for (float f : {p, std::nextafter(p, 0.0f), std::nextafter(p, HUGE_VALF)})
            floats.push_back(f);
    }
    // A fixed start value makes the same floats in each run, so a failure can be repeated. The
    // unsigned product wraps round by definition.
    uint32_t bits = 12345;
    for (int i = 0; i < 40000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Random bits can also form infinity or NaN, for which the search has no text.
        if (std::isfinite(f)) floats.push_back(f);
    }
    // 0.00 to 199.99 in steps of a hundredth, the form that readings with two decimals take.
    for (int i = 0; i < 20000; ++i) floats.push_back(static_cast<float>(i) / 100.0f);
    for (float f : floats) {
        // Stops at the first difference, as thousands could follow; hexfloat prints the exact
        // value to try again.
        ASSERT_EQ(json_real(f), shortest_by_search(f)) << std::hexfloat << f;
        ASSERT_EQ(json_real(-f), shortest_by_search(-f)) << std::hexfloat << -f;
    }
}

// Each refused row has one thing wrong, and the fragment is mostly the key concerned, so the rest
// of the message may be reworded. The two meters with the same id have different ports, which
// leaves the id as the only clash.
TEST(Config, RejectsWhatCannotBeRun) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;  // part of the error; nullptr: accepted
    };
    const Case cases[] = {
        {"minimal", R"({"meters":[{"device_id":1,"port":"/dev/ttyS0"}]})", nullptr},
        {"not an object", "[]", "JSON object"},
        {"no meters", R"({"meters":[]})", "\"meters\""},
        {"no port", R"({"meters":[{"device_id":1}]})", "port"},
        {"twice the same id",
         R"({"meters":[{"device_id":1,"port":"a"},{"device_id":1,"port":"b"}]})", "used twice"},
        {"bad parity", R"({"meters":[{"device_id":1,"port":"a","parity":"X"}]})", "parity"},
        {"text baud", R"({"meters":[{"device_id":1,"port":"a","baud":"fast"}]})", "baud"},
        {"signal without config",
         R"({"meters":[{"device_id":1,"port":"a","signals":{"110200010010":{"threshold":1}}}]})",
         "config"},
        {"negative interval", R"({"interval_ms":-1,"meters":[{"device_id":1,"port":"a"}]})",
         "interval_ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        if (!c.message) {
            // A row that must be accepted ends here; the code below expects a throw.
            EXPECT_NO_THROW(parse_config(doc));
            continue;
        }
        try {
            parse_config(doc);
            // Reached only if parse_config returned, that is, took a configuration it should have
            // refused.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
}  // namespace
