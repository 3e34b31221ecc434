// The acquisition path: RefreshStatus, replies of any content in any step,
// failed and missing replies, register writes, cache loads and reports, in
// any order, with the alarm evaluation switched on.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alarms/signal_table.h"
#include "fuzz/input.h"
#include "fuzz/report_check.h"
#include "fuzz/rig.h"

namespace {
constexpr int kSignals = sizeof(kAlarmSignals) / sizeof(kAlarmSignals[0]);

// Answers each request as the input says: the registers asked for, a
// reply of any length, the proper write echo, a failure or silence.
class InputBus : public ModbusTransport {
public:
    explicit InputBus(Input& in) : in_(in) {}

    ModbusReply read_registers(int, int count) override { return reply(count, {}); }
    ModbusReply write_register(int, uint16_t value) override { return reply(1, {value}); }
    ModbusReply write_registers(int, const std::vector<uint16_t>& values) override {
        return reply(2, {16, static_cast<uint16_t>(values.size())});
    }

private:
    // `count` is the number of words a proper reply would carry and `echo` the proper write
    // answer, empty for a read. Writing three registers, for example, passes count 2 and echo {16,
    // 3}; pick 3 returns that echo, while pick 4 returns two words taken from the input.
    ModbusReply reply(int count, std::vector<uint16_t> echo) {
        switch (in_.pick(5)) {
            case 0:
                return ModbusReply::failed("fuzzed failure");
            case 1:
                return ModbusReply::silent();
            case 2:
                // Gives 0 to 139 words, so an empty reply is possible as well.
                count = in_.u8() % 140;  // fewer or more words than asked for
                break;
            case 3:
                // A read has no echo and falls through to a reply of the requested length.
                if (!echo.empty()) return ModbusReply::ok(std::move(echo));
                break;
            default:
                break;
        }
        std::vector<uint16_t> words(static_cast<size_t>(count));
        for (auto& w : words) w = in_.u16();
        return ModbusReply::ok(std::move(words));
    }

    // The same stream that drives the main loop: a reply consumes bytes the next operation would
    // otherwise have read, so the order of calls decides what each one gets.
    Input& in_;
};

// Holds the device to what the host may rely on in every publication.
class CheckingSink : public NullSink {
public:
    void send_sp(SMDVDevice&, int data_id, const unsigned char* data, unsigned length,
                 bool) override {
        FUZZ_CHECK(data_id == 5156 && length == sizeof(Kovrin_Data_t) && data != nullptr);
        // Kept for save_history, which must receive exactly the bytes published last; a history
        // record saved before its publication would fail the check there.
        last.assign(data, data + length);
        ++published;
    }
    void save_history(SMDVDevice&, const unsigned char* data, unsigned length) override {
        FUZZ_CHECK(length == sizeof(Kovrin_Data_t));
        FUZZ_CHECK(std::vector<unsigned char>(data, data + length) == last);
    }
    void check_threshold_bool(SMDVDevice& dev, int config, const std::string& signal_id,
                              const std::string& point_id, const std::string& text,
                              const std::string& value, bool, unsigned short level) override {
        const auto& configured = static_cast<Kovrin&>(dev).signal_config;
        FUZZ_CHECK(signal_id.size() == 12 && point_id == signal_id && level == 1);
        // An alarm may be raised only for a signal configured on this device, with the config
        // value it was given. configure() can also store 0, and the next check demands that such a
        // signal stays unreported.
        FUZZ_CHECK(configured.count(signal_id) && configured.at(signal_id) == config);
        FUZZ_CHECK(config != 0 && !text.empty() && !value.empty());
    }

    std::vector<unsigned char> last;
    int published = 0;
};

void configure(Input& in, Kovrin& dev) {
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = in.pick(4) ? 2 : 1;
    dev.InitSetting(config);
    for (int i = 0; i < kSignals; ++i) {
        // An even byte leaves the signal out of both maps, so configured and unconfigured signals
        // are mixed in one run.
        if (!(in.u8() & 1)) continue;
        const std::string id = kAlarmSignals[i].id;
        dev.signal_config[id] = in.i32();
        dev.signal_thresholds[id] = in.f32();
    }
    if (in.u8() & 1) {
        // Two ids but one value: "ao" gets no entry in ao_values here, so an id without a value is
        // covered too.
        dev.ao_ids = {kAlarmSignals[0].id, "ao"};
        dev.ao_values[kAlarmSignals[0].id] = in.f32();
    }
}

void write_request(Input& in, Kovrin& dev) {
    constexpr int kCodes[] = {206, 210, 310, 320};
    const int code = kCodes[in.pick(4)];
    const std::vector<uint8_t> body = in.bytes(in.u8());
    int used = -1;
    dev.DeviceIoControl(code, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()),
                        nullptr, 0, used);
}

void report_request(Kovrin& dev, bool text) {
    std::vector<char> out(8192);
    int used = 0;
    const int rc = dev.DeviceIoControl(text ? 801 : 803, nullptr, 0, out.data(),
                                       static_cast<int>(out.size()), used);
    // Both codes must succeed with 8192 bytes of room, whatever the device has been through
    // before.
    FUZZ_CHECK(rc == 0);
    if (text) check_report_text(out.data(), used);
}

void load(Input& in, Kovrin& dev, CheckingSink& sink) {
    // Half of the choices ask for a full record, the rest for 0 to 255 bytes. The input may end
    // early and yield fewer, which is why `whole` is judged by the bytes actually obtained.
    const size_t size = in.u8() & 1 ? sizeof(Kovrin_Data_t) : in.u8();
    const std::vector<uint8_t> bytes = in.bytes(size);
    const int before = sink.published;
    const int rc = in.u8() & 1 ? dev.LoadFromCache(bytes.data(), static_cast<int>(bytes.size()))
                               : dev.LoadFromCache(std::string(bytes.begin(), bytes.end()));
    const bool whole = bytes.size() == sizeof(Kovrin_Data_t);
    // A record of the exact size returns 1 and publishes once; any other size returns 0 and
    // publishes nothing.
    FUZZ_CHECK(rc == (whole ? 1 : 0) && sink.published == before + (whole ? 1 : 0));
    if (whole) {
        FUZZ_CHECK(dev.data_ready);
        // Compares the fields before update_time; that field and whatever follows it may differ
        // from the loaded bytes.
        FUZZ_CHECK(std::memcmp(&dev.record, bytes.data(), offsetof(Kovrin_Data_t, update_time)) ==
                   0);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Declared before the rig, as is the input, so both outlive the device and transport that
    // refer to them.
    CheckingSink sink;
    FuzzRig rig(sink, std::make_unique<InputBus>(in));
    Kovrin& dev = *rig.dev;
    configure(in, dev);
    // Terminates because pick() takes at least one byte on each pass.
    while (!in.empty()) {
        switch (in.pick(8)) {
            case 0:
                FUZZ_CHECK(dev.RefreshStatus() == 1);
                break;
            case 1:
                // Performs at most one queued request, leaving others pending for the operations
                // that follow; drain() repeats this up to 64 times.
                dev.link().service(dev);
                break;
            case 2:
                rig.drain();
                break;
            case 3: {  // a reply the host hands over in whatever step
                const size_t words = in.u8() % (SPModbus::kTabWords + 1);
                for (size_t i = 0; i < words; ++i) dev.tab_reg[i] = in.u16();
                const int rc = dev.process_payload(dev.tab_reg, static_cast<unsigned>(words));
                FUZZ_CHECK(rc == 0 || rc == 1);
                break;
            }
            case 4:
                write_request(in, dev);
                break;
            case 5:
                load(in, dev, sink);
                break;
            default:
                report_request(dev, in.u8() & 1);
                break;
        }
        // Holds after each operation, not just after writes.
        FUZZ_CHECK(dev.write_result == -1 || dev.write_result == 1 || dev.write_result == 3);
    }
    return 0;
}
