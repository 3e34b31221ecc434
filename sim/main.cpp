// kovrin-sim: a three-phase power meter on a Modbus RTU line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "kovrin_version.h"
#include "sim/commands.h"
#include "sim/line.h"
#include "sim/meter.h"
#include "sim/options.h"
#include "sim/slave.h"

namespace {
using Clock = std::chrono::steady_clock;

int stop_pipe[2] = {-1, -1};

void on_signal(int) {
    const char c = 1;
    (void)!write(stop_pipe[1], &c, 1);
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int fail(const std::string& why, int status) {
    std::fprintf(stderr, "kovrin-sim: %s\n", why.c_str());
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    using namespace sim;
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts("kovrin-sim " KOVRIN_VERSION);
        return 0;
    }
    Options opt;
    std::string why;
    if (!parse_options(argc, argv, opt, why)) return fail(why + " (see --help)", 2);
    if (opt.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    std::unique_ptr<Profile> profile =
        opt.profile.empty() ? make_live_profile(opt.seed) : load_profile(opt.profile, why);
    if (!profile) return fail(why, 2);
    Meter meter(std::move(profile));
    FaultPlan faults(opt.seed);
    for (const auto& [kind, rate] : opt.faults) faults.set_rate(kind, rate);
    Slave slave(meter, faults, static_cast<uint8_t>(opt.line.slave));
    slave.refuse = opt.refuse;

    std::FILE* snapshots = nullptr;
    if (!opt.snapshots.empty()) {
        snapshots = std::fopen(opt.snapshots.c_str(), "a");
        if (!snapshots) return fail("cannot open " + opt.snapshots, 2);
        slave.on_cycle = [&] {
            std::fprintf(snapshots, "{\"cycle\":%llu,\"registers\":%s}\n",
                         static_cast<unsigned long long>(meter.cycle()),
                         meter.snapshot_json().c_str());
            std::fflush(snapshots);
        };
    }

    std::unique_ptr<Line> line = Line::open(opt.line, why);
    if (!line) return fail(why, 1);
    say((opt.line.port.empty() ? "pty: " : "port: ") + line->path());

    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed", 1);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const auto gap = std::chrono::microseconds(
        opt.line.baud > 19200 ? 1750 : line->wire_us(7) / 2);  // 3.5 characters
    std::multimap<Clock::time_point, Frame> outbox;
    std::string input;
    Clock::time_point hangup_until{};
    bool running = true;
    while (running) {
        const Clock::time_point now = Clock::now();
        while (!outbox.empty() && outbox.begin()->first <= now) {
            line->send(outbox.begin()->second, opt.pace);
            outbox.erase(outbox.begin());
        }
        const bool watch_line = now >= hangup_until;
        Clock::time_point wake = Clock::time_point::max();
        if (!outbox.empty()) wake = outbox.begin()->first;
        if (!watch_line) wake = std::min(wake, hangup_until);
        int timeout = -1;
        if (wake != Clock::time_point::max())
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count());
        if (timeout < -1 || (wake != Clock::time_point::max() && timeout < 0)) timeout = 0;

        pollfd fds[3] = {{stop_pipe[0], POLLIN, 0}, {0, POLLIN, 0}, {line->fd(), POLLIN, 0}};
        const int n = poll(fds, watch_line ? 3 : 2, timeout);
        if (n < 0) continue;  // EINTR: the stop pipe tells
        if (fds[0].revents) break;
        if (fds[1].revents) {
            char buf[512];
            const ssize_t got = read(0, buf, sizeof buf);
            if (got <= 0) break;  // end of input
            input.append(buf, static_cast<size_t>(got));
            size_t nl;
            while ((nl = input.find('\n')) != std::string::npos) {
                const std::string cmd = input.substr(0, nl);
                input.erase(0, nl + 1);
                if (cmd.find_first_not_of(" \t\r") == std::string::npos) continue;
                say(run_command(cmd, meter, slave, faults));
            }
        }
        if (watch_line && fds[2].revents) {
            if (!(fds[2].revents & POLLIN)) {
                // Nobody holds the far end of the line: look again shortly.
                hangup_until = Clock::now() + std::chrono::milliseconds(20);
                continue;
            }
            Frame request;
            switch (line->receive(request)) {
                case Line::Got:
                    if (std::optional<Reply> reply = slave.answer(request)) {
                        Clock::time_point due = Clock::now();
                        if (opt.pace)
                            due += std::chrono::microseconds(line->wire_us(request.size())) + gap;
                        if (reply->late) due += std::chrono::milliseconds(opt.delay_ms);
                        outbox.emplace(due, std::move(reply->frame));
                    }
                    break;
                case Line::Broken:
                    hangup_until = Clock::now() + std::chrono::milliseconds(20);
                    break;
                case Line::Nothing:
                    break;
            }
        }
    }
    say("served: " + std::to_string(slave.served) +
        " requests, faults: " + std::to_string(slave.faults));
    if (snapshots) std::fclose(snapshots);
    return 0;
}
