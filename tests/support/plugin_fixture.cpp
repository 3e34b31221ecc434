/*
 * Loads the plug-in library, creates a meter device from its first provider and drives it on a
 * scripted transport. The transport and the recorder are put in place before Init and InitSetting
 * run. Control requests go straight to the device, while queued bus work is done only when the
 * link is drained, which cycle does after RefreshStatus. Tests set registers on the bus and read
 * the outcome from the recorder, the answers or the raw record.
 */
#include "support/plugin_fixture.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

std::vector<std::shared_ptr<Provider>> load_providers() {
    // Static, so the library is opened once per process. It is not closed again, because providers
    // and devices run code that lives in it.
    static void* handle = dlopen(KOVRIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto fn = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
    if (!fn) throw std::runtime_error("no get_providers");
    return fn();
}

MeterRig::MeterRig(const Json::Value& config, unsigned device_id) {
    provider = load_providers().at(0);
    auto* factory = dynamic_cast<SMDSPDeviceProvider*>(provider.get());
    if (!factory) throw std::runtime_error("provider is not a serial device provider");
    dev = static_cast<Kovrin*>(factory->create());
    auto transport = std::make_unique<ScriptedTransport>();
    // The plain pointer is taken before the move hands the transport to the link. It stays usable
    // as long as the link keeps that transport.
    bus = transport.get();
    dev->link().transport = std::move(transport);
    dev->attach_sink(&rec);
    dev->Init(std::weak_ptr<SMDController>(), device_id, config);
    dev->InitSetting(config);
}

MeterRig::~MeterRig() { delete static_cast<SMDSPDevice*>(dev); }

void MeterRig::cycle() {
    dev->RefreshStatus();
    drain();
}

// Each successful service call counts as one request, and the first that returns false ends the
// loop.
int MeterRig::drain() {
    int n = 0;
    while (dev->link().service(*dev)) ++n;
    return n;
}

// The device takes the length in bytes: three words are passed as 6. The value of `used` is
// dropped here; ask returns it.
int MeterRig::control(int code, const std::vector<uint16_t>& words, void* out, int out_len) {
    int used = -7;
    return dev->DeviceIoControl(code, words.data(), static_cast<int>(words.size() * 2), out,
                                out_len, used);
}

// A `used` that comes back as the -7 it started with shows that the call did not set it.
MeterRig::Answer MeterRig::ask(int code, const void* in, int in_len, void* out, int out_len,
                               int used) {
    const int result = dev->DeviceIoControl(code, in, in_len, out, out_len, used);
    return {result, used};
}

std::string MeterRig::report_text() {
    std::vector<char> out(8192);
    const Answer a = ask(801, nullptr, 0, out.data(), static_cast<int>(out.size()));
    // The -7 that ask starts with fails this check too, so a call that never set the length cannot
    // pass as text.
    if (a.result != 0 || a.used < 0) throw std::runtime_error("801 failed");
    return std::string(out.data(), static_cast<size_t>(a.used));
}

// A copy of the record as it lies in memory, any padding included, which later cycles do not
// change.
std::vector<unsigned char> MeterRig::record_bytes() const {
    const auto* p = reinterpret_cast<const unsigned char*>(&dev->record);
    return {p, p + sizeof(Kovrin_Data_t)};
}

std::string request_words(std::initializer_list<uint16_t> words) {
    std::string s(words.size() * 2, '\0');
    if (!s.empty()) std::memcpy(&s[0], words.begin(), s.size());
    return s;
}

void fill_meter(ScriptedTransport& bus) {
    // The ratios are held in ten-thousandths: 100000 / 10000 = 10 and 200000 / 10000 = 20.
    bus.set32(2, 100000);  // PT 10
    bus.set32(4, 200000);  // CT 20
    const uint16_t volts[] = {22050, 22001, 21990, 22014, 38200, 38150, 38100, 38150};
    for (int i = 0; i < 8; ++i) bus.registers[4096 + i] = volts[i];
    for (int i = 0; i < 5; ++i) bus.registers[4104 + i] = static_cast<uint16_t>(1230 + i);
    // Signs alternate: 900 at i = 0, then -101 at i = 1, which the register holds in two's
    // complement as 65435.
    for (int i = 0; i < 16; ++i)
        bus.registers[4109 + i] = static_cast<uint16_t>(i % 2 ? -(100 + i) : 900 + i);
    bus.registers[4125] = 5002;
    bus.registers[4131] = 1205;
    // A 32-bit value fills two registers, hence the step of 2: the eight values start at 8192,
    // 8194 and so on to 8206, the last being 70000 + 777 = 70777.
    for (int i = 0; i < 8; ++i) bus.set32(8192 + 2 * i, 70000 + 111 * i);
}
