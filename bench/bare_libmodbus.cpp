// The meter's polling cycle with nothing but libmodbus: the same six reads,
// one after another, as fast as the line allows. The yardstick for the
// runner's own overhead. With --silence it keeps 3.5 characters of silence
// (1.75 ms above 19200 baud) before each request, as a master on a real
// line must; libmodbus alone does not.
//   bare-libmodbus --port DEV [--baud N] [--parity N|E|O] [--slave N] [--cycles N]
//                  [--silence]
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
struct Read {
    int first;
    int count;
};
constexpr Read kCycle[] = {{2, 4}, {4096, 13}, {4109, 16}, {4125, 1}, {4131, 1}, {8192, 16}};

int usage() {
    std::fprintf(stderr,
                 "usage: bare-libmodbus --port DEV [--baud N] [--parity N|E|O] [--slave N] "
                 "[--cycles N] [--silence]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string port;
    int baud = 9600, slave = 1;
    long cycles = 1000;
    char parity = 'N';
    bool silence = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") return usage(), 0;
        if (arg == "--silence") {
            silence = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--port")
            port = value;
        else if (arg == "--baud")
            baud = std::atoi(value);
        else if (arg == "--slave")
            slave = std::atoi(value);
        else if (arg == "--cycles")
            cycles = std::atol(value);
        else if (arg == "--parity" && std::strlen(value) == 1 && std::strchr("NEO", value[0]))
            parity = value[0];
        else
            return usage();
    }
    if (port.empty() || baud <= 0 || cycles <= 0) return usage();

    modbus_t* ctx = modbus_new_rtu(port.c_str(), baud, parity, 8, 1);
    if (!ctx || modbus_set_slave(ctx, slave) != 0) {
        std::fprintf(stderr, "bare-libmodbus: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "bare-libmodbus: %s: %s\n", port.c_str(), modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const int bits = parity == 'N' ? 10 : 11;
    const auto gap = baud > 19200 ? std::chrono::microseconds(1750)
                                  : std::chrono::microseconds(bits * 3500000L / baud);
    uint16_t regs[125];
    const auto start = Clock::now();
    auto quiet_since = start;
    for (long c = 0; c < cycles; ++c) {
        for (const Read& r : kCycle) {
            if (silence) std::this_thread::sleep_until(quiet_since + gap);
            const int got = modbus_read_registers(ctx, r.first, r.count, regs);
            quiet_since = Clock::now();
            if (got != r.count) {
                std::fprintf(stderr, "bare-libmodbus: cycle %ld, read %d: %s\n", c, r.first,
                             modbus_strerror(errno));
                modbus_close(ctx);
                modbus_free(ctx);
                return 1;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("cycles %ld seconds %.6f cycles_per_second %.2f\n", cycles, seconds,
                cycles / seconds);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
