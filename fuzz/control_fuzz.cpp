// DeviceIoControl with any code, body, body length and reply buffer.
// Input: a stream of operations; see the switch below.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/scripted_transport.h"
#include "fuzz/input.h"
#include "fuzz/report_check.h"
#include "fuzz/rig.h"

using namespace kovrin::framework;

namespace {
// Eight entries, to match the `sel % 8` in control(). Codes 0 and 802 have no case in the switch
// there and are held to the rules of its default branch.
constexpr int kNamedCodes[] = {206, 210, 310, 320, 801, 803, 0, 802};
constexpr int kMaxBody = 4096;
constexpr int kMaxOut = 1 << 16;
constexpr uint8_t kUntouched = 0xA5;
// Put in `used` before the call, so that a code which must leave `used` alone can be told from one
// that sets it.
constexpr int kUnsetUsed = 0x5A5A5A5A;

// A byte loop here would be instrumented too and cost more than the device.
bool untouched(const uint8_t* p, int from, int to) {
    static const std::vector<uint8_t> pattern(4096, kUntouched);
    // Compares in chunks of 4096 with a shorter last one: 4 to 5000 takes 4096 bytes, then 900. An
    // empty range runs no turn and is true, so the null pointer of an empty reply buffer is not
    // read.
    for (int i = from; i < to; i += static_cast<int>(pattern.size())) {
        const size_t n = std::min(pattern.size(), static_cast<size_t>(to - i));
        if (std::memcmp(p + i, pattern.data(), n) != 0) return false;
    }
    return true;
}

void control(Input& in, Kovrin& dev) {
    const uint8_t sel = in.u8();
    // 192 of the 256 selector values pick a named code, 24 for each entry; the rest take a code
    // straight from the input.
    const int code = sel < 0xC0 ? kNamedCodes[sel % 8] : in.i32();

    // The body sits in an allocation of exactly its size.
    const std::vector<uint8_t> body = in.bytes(in.u16() % (kMaxBody + 1));
    const int body_size = static_cast<int>(body.size());
    std::unique_ptr<uint8_t[]> body_buf(body_size ? new uint8_t[body_size] : nullptr);
    if (body_size) std::memcpy(body_buf.get(), body.data(), body.size());
    int in_len = body_size;
    const uint8_t len_mode = in.u8();
    // The remainder keeps the sign of the number read, so the length lies between -body_size and
    // body_size: with a body of 10, -25 gives -3. The added 1 also avoids a division by zero for
    // an empty body.
    if (len_mode >= 0xF0) in_len = in.i32() % (body_size + 1);  // shorter, or negative

    // So does the reply buffer; out_len may also be negative.
    int out_len = in.i32();
    // Caps the allocation at 65536 bytes: 65537 becomes 0 and 70000 becomes 4463. A negative
    // length goes to the device as it is, with a null buffer.
    if (out_len > kMaxOut) out_len %= kMaxOut + 1;
    const int out_size = out_len > 0 ? out_len : 0;
    std::unique_ptr<uint8_t[]> out(out_size ? new uint8_t[out_size] : nullptr);
    if (out_size) std::memset(out.get(), kUntouched, static_cast<size_t>(out_size));

    int used = kUnsetUsed;
    const int rc = dev.DeviceIoControl(code, body_buf.get(), in_len, out.get(), out_len, used);
    FUZZ_CHECK(rc == 0 || rc == -1);

    switch (code) {
        case 206:
        case 210:
        case 310:
        case 320:
            // These codes answer by `rc` alone: neither `used` nor the reply may change. `step`
            // must hold the code after a success, and for 310 after a refusal too.
            FUZZ_CHECK(used == kUnsetUsed);
            FUZZ_CHECK(untouched(out.get(), 0, out_size));
            if (code == 320) FUZZ_CHECK(rc == 0);
            FUZZ_CHECK(dev.write_result == -1);
            if (rc == 0 || code == 310) FUZZ_CHECK(dev.step == code);
            break;
        case 801:
            // `used` is set on a refusal as well, where it must exceed the room offered and no
            // byte of the text may have been written.
            FUZZ_CHECK(used > 0);
            if (rc == 0) {
                FUZZ_CHECK(used <= out_len && untouched(out.get(), used, out_size));
                check_report_text(reinterpret_cast<const char*>(out.get()), used);
            } else {
                FUZZ_CHECK(used > out_len && untouched(out.get(), 0, out_size));
            }
            break;
        case 803:
            // The reply is the address of the device's own report, not a copy, so the pointer is
            // compared and not followed.
            FUZZ_CHECK(used == static_cast<int>(sizeof(void*)));
            if (rc == 0) {
                const Json::Value* address;
                std::memcpy(&address, out.get(), sizeof address);
                FUZZ_CHECK(address == &dev.report && untouched(out.get(), used, out_size));
            } else {
                FUZZ_CHECK(out_len < used && untouched(out.get(), 0, out_size));
            }
            break;
        default:
            // A reply buffer under four bytes is no failure here: `rc` stays 0, `used` becomes 0
            // and the result is left out.
            FUZZ_CHECK(rc == 0);
            if (out_len >= 4) {
                int result;
                std::memcpy(&result, out.get(), sizeof result);
                FUZZ_CHECK(used == 4 && result == dev.write_result);
                FUZZ_CHECK(untouched(out.get(), 4, out_size));
            } else {
                FUZZ_CHECK(used == 0 && untouched(out.get(), 0, out_size));
            }
            break;
    }
    FUZZ_CHECK(dev.write_result == -1 || dev.write_result == 1 || dev.write_result == 3);
}
}  // namespace

// Sets up one device with an empty configuration, then runs operations until the input is used up;
// half of the choices go to control(). Each turn takes at least the byte of pick(), so the loop
// ends. The sink is declared before the rig because the device is given its address and must be
// gone first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    NullSink sink;
    auto bus = std::make_unique<ScriptedTransport>();
    bus->set32(4, 200000);  // CT 20
    FuzzRig rig(sink, std::move(bus));
    rig.dev->InitSetting(Json::Value(Json::objectValue));
    while (!in.empty()) {
        switch (in.pick(4)) {
            case 0:
                rig.dev->RefreshStatus();
                break;
            case 1:
                rig.drain();
                break;
            default:
                control(in, *rig.dev);
                break;
        }
    }
    return 0;
}
