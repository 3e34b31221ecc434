#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/bus.h"
#include "sim/commands.h"
#include "sim/line.h"
#include "sim/listener.h"
#include "sim/pty_link.h"
#include "sim/service.h"

namespace {
using kovrin::sim::Clock;

// Turns a signal into a readable descriptor: on_signal writes to end 1, and the loop polls end 0
// with the rest.
int stop_pipe[2] = {-1, -1};

// A handler may call only async-signal-safe functions, so it uses write() and leaves stdio alone.
// A failed write on a full pipe can be ignored, since the bytes already there wake the loop.
void on_signal(int) {
    const char c = 1;
    (void)!write(stop_pipe[1], &c, 1);
}

// Flushed line by line because stdout is block buffered on a pipe, where a program waiting for the
// address or a command's result would otherwise see nothing.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int fail(const std::string& why, int status) {
    std::fprintf(stderr, "kovrin-sim: %s\n", why.c_str());
    return status;
}

// A slave for every address the options name, with its profile, seed and faults.
bool make_bus(const kovrin::sim::Options& opt, kovrin::sim::Bus& bus, std::string& why) {
    for (uint8_t address : opt.slaves) {
        const uint32_t seed = kovrin::sim::seed_of(opt, address);
        const std::string path = kovrin::sim::profile_of(opt, address);
        std::unique_ptr<kovrin::sim::Profile> profile = path.empty()
                                                            ? kovrin::sim::make_live_profile(seed)
                                                            : kovrin::sim::load_profile(path, why);
        if (!profile) return false;
        kovrin::sim::Slave& slave = bus.add(address, std::move(profile), seed);
        slave.refuse = opt.refuse;
        slave.fault_plan().set_late(opt.late_min_ms, opt.late_max_ms);
        for (const kovrin::sim::FaultRate& f : opt.faults)
            if (f.slaves.empty() ||
                std::find(f.slaves.begin(), f.slaves.end(), address) != f.slaves.end())
                slave.fault_plan().set_rate(f.kind, f.rate);
    }
    return true;
}

// Commands come from standard input. Its end stops the simulator when a
// terminal (the user), a pipe or a socket (the program feeding commands)
// delivers it; a file or /dev/null only runs out of commands.
enum class Input { Terminal, Feed, File, None };

// A closed descriptor 0 fails fstat and gives None, so the loop leaves it out of poll(). /dev/null
// is neither terminal, pipe nor socket and so counts as File.
Input input_kind() {
    struct stat st {};
    if (fstat(0, &st) != 0) return Input::None;
    if (isatty(0)) return Input::Terminal;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Input::Feed;
    return Input::File;
}

// The line or listener the options name; prints where the master finds it.
std::unique_ptr<kovrin::sim::Service> open_service(const kovrin::sim::Options& opt,
                                                   kovrin::sim::Bus& bus,
                                                   kovrin::sim::PtyLink& link, std::string& why) {
    using kovrin::sim::Transport;
    const kovrin::sim::Timing timing{opt.pace, opt.delay_ms};
    if (opt.transport == Transport::Tcp || opt.transport == Transport::RtuTcp) {
        std::string bound;
        const int fd = kovrin::sim::listen_on(opt.address, opt.allow_remote, bound, why);
        if (fd < 0) return nullptr;
        const bool mbap = opt.transport == Transport::Tcp;
        say((mbap ? "tcp: " : "rtu+tcp: ") + bound);
        return kovrin::sim::tcp_service(
            fd, mbap ? kovrin::sim::Framing::Mbap : kovrin::sim::Framing::Rtu, bus, opt.line,
            timing);
    }
    kovrin::sim::LineSettings settings = opt.line;
    settings.strict = opt.strict_line;
    std::unique_ptr<kovrin::sim::Line> line = kovrin::sim::Line::open(settings, why);
    if (!line) return nullptr;
    if (!opt.link.empty() && !link.make(opt.link, line->path(), why)) return nullptr;
    say((opt.transport == Transport::Pty ? "pty: " : "port: ") + line->path());
    if (!opt.link.empty()) say("link: " + opt.link);
    return kovrin::sim::serial_service(std::move(line), bus, timing);
}

// Writes the registers of every cycle a slave starts to `path`; nullptr when
// it cannot be opened.
std::FILE* open_snapshots(const std::string& path, kovrin::sim::Bus& bus) {
    std::FILE* snapshots = std::fopen(path.c_str(), "a");
    if (!snapshots) return nullptr;
    for (kovrin::sim::Slave* slave : bus.slaves())
        slave->on_cycle = [snapshots, slave] {
            std::fprintf(snapshots, "{\"cycle\":%llu,\"slave\":%u,\"registers\":%s}\n",
                         static_cast<unsigned long long>(slave->meter().cycle()),
                         unsigned{slave->address()}, slave->meter().snapshot_json().c_str());
            std::fflush(snapshots);
        };
    return snapshots;
}

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Started in the background of a terminal: commands wait until it is
    // brought to the foreground instead of stopping the meter.
    signal(SIGTTIN, SIG_IGN);
}

// The commands of standard input, run as whole lines come.
struct CommandInput {
    const Input kind = input_kind();
    bool open = kind != Input::None;
    Clock::time_point after{};  // not read before (in the background of a terminal)
    std::string pending;

    // Reads what is there; false when its end stops the simulator.
    bool take(kovrin::sim::Bus& bus) {
        char buf[512];
        const ssize_t got = read(0, buf, sizeof buf);
        if (got < 0 && errno == EIO) {
            after = Clock::now() + std::chrono::milliseconds(500);  // in the background
        } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        } else if (got <= 0) {
            if (kind != Input::File) return false;
            open = false;  // out of commands, still serving
        } else {
            pending.append(buf, static_cast<size_t>(got));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string cmd = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (cmd.find_first_not_of(" \t\r") == std::string::npos) continue;
                say(kovrin::sim::run_command(cmd, bus));
            }
        }
        return true;
    }
};

// Serves the master and the commands until a signal or the input's end.
void serve(kovrin::sim::Service& service, kovrin::sim::Bus& bus) {
    CommandInput input;
    for (;;) {
        std::vector<pollfd> fds{{stop_pipe[0], POLLIN, 0}};
        Clock::time_point wake = Clock::time_point::max();
        const bool watch_input = input.open && Clock::now() >= input.after;
        if (watch_input)
            fds.push_back({0, POLLIN, 0});
        else if (input.open)
            wake = input.after;
        const size_t first = fds.size();
        service.watch(fds, wake);
        int timeout = -1;
        if (wake != Clock::time_point::max())
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count()));
        if (poll(fds.data(), fds.size(), timeout) < 0) continue;  // EINTR: the stop pipe tells
        if (fds[0].revents) break;
        if (watch_input && fds[1].revents && !input.take(bus)) break;
        service.serve(fds.data() + first, Clock::now());
    }
}

void say_totals(kovrin::sim::Bus& bus) {
    const std::vector<kovrin::sim::Slave*> slaves = bus.slaves();
    if (slaves.size() > 1)
        for (const kovrin::sim::Slave* s : slaves)
            say("slave " + std::to_string(s->address()) + ": served " + std::to_string(s->served) +
                ", faults " + std::to_string(s->faults));
    say("served: " + std::to_string(bus.served()) +
        " requests, faults: " + std::to_string(bus.faults()));
}
}  // namespace

namespace kovrin::sim {

int run_simulator(const Options& opt) {
    std::string why;
    Bus bus;
    if (!make_bus(opt, bus, why)) return fail(why, 2);
    std::FILE* snapshots = nullptr;
    if (!opt.snapshots.empty() && !(snapshots = open_snapshots(opt.snapshots, bus)))
        return fail("cannot open " + opt.snapshots, 2);
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed", 1);
    catch_signals();

    PtyLink link;
    std::unique_ptr<Service> service = open_service(opt, bus, link, why);
    if (!service) return fail(why, 1);
    serve(*service, bus);
    service.reset();
    link.remove();
    say_totals(bus);
    if (snapshots) std::fclose(snapshots);
    return 0;
}

}  // namespace kovrin::sim
