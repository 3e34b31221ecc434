/*
 * Starts the programs under test as child processes and turns what they print and record into
 * values a test can compare. A Runner passes each output line through take_line into `events` or
 * `other_lines`; wait_for and finish both read that way, so a line is consumed once and the order
 * of waits matters. The register helpers share the order set by record_registers: expected_words
 * lays a register map out in it, and record_words decodes a record's hex into the same positions.
 * run_program and run_on_terminal instead gather the whole output of one process.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string gw_path() { return KOVRIN_GW_PATH; }

StoppedReader::StoppedReader(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    // Without O_NONBLOCK this open would wait until a writer came. If either step fails, fd_ stays
    // -1 and open_for_reading() tells the test.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    // Shrinks the pipe to one page, so that a writer blocks after about 4096 bytes rather than
    // after the larger default.
    if (fd_ >= 0) fcntl(fd_, F_SETPIPE_SZ, 4096);
}

StoppedReader::~StoppedReader() {
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<ChildProcess> gw_writing_to(const std::string& out,
                                            const std::vector<std::string>& args,
                                            const std::string& error_path) {
    // The shell gets gw_path() as $0 and `out` as $1; the shift drops `out`, leaving "$@" as the
    // gateway's own arguments. Through exec the program takes over the shell's process, so signals
    // sent to the child reach it. The wrapper variable is unquoted so that it may be unset or hold
    // several words.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "out=$1; shift; exec $KOVRIN_EXEC_WRAPPER \"$0\" \"$@\" > \"$out\"",
        gw_path(), out};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, error_path);
}
std::string sim_path() { return KOVRIN_SIM_PATH; }

TempDir::TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/kovrin-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable buffer; `tmpl` holds the real name
    // only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, closed at the end of this statement, so the text is flushed
    // before a program is given the path.
    std::ofstream(path(name)) << text;
    return path(name);
}

std::vector<int> record_registers() {
    std::vector<int> regs;
    auto block = [&](int first, int count) {
        for (int i = 0; i < count; ++i) regs.push_back(first + i);
    };
    // The blocks add up to 4 + 13 + 16 + 1 + 1 + 16 = 51 registers. The one at index i belongs to
    // record bytes 4 + 2i and 5 + 2i: register 4096 has index 4 and so starts at byte 12.
    // Reordering blocks shifts every later comparison.
    block(2, 4);
    block(4096, 13);
    block(4109, 16);
    block(4125, 1);
    block(4131, 1);
    block(8192, 16);
    return regs;
}

Registers distinct_profile() {
    Registers r;
    // Ratios take two registers, high word first, in units of 1/10000: 3 * 65536 + 3392 = 200000,
    // which is 20.
    r[2] = 0;
    r[3] = 10000;  // PT 1
    r[4] = 3;
    r[5] = 3392;  // CT 20 (200000)
    // Steps of 7 here and 11 below make neighbouring registers differ, so a value shifted by one
    // register shows up.
    for (int i = 0; i < 13; ++i) r[4096 + i] = static_cast<uint16_t>(22000 + 7 * i);
    for (int i = 0; i < 16; ++i) r[4109 + i] = static_cast<uint16_t>(500 + 11 * i);
    r[4125] = 5001;
    r[4131] = 1203;
    for (int i = 0; i < 16; ++i) r[8192 + i] = static_cast<uint16_t>(i % 2 ? 1000 + i : 1 + i);
    return r;
}

std::string profile_json(const Registers& regs) {
    Json::Value doc;
    // JSON member names are strings, so register numbers are written as text; read_snapshots turns
    // them back with stoi.
    for (const auto& [reg, value] : regs) doc["registers"][std::to_string(reg)] = value;
    return Json::FastWriter().write(doc);
}

std::vector<uint16_t> record_words(const std::string& hex) {
    std::vector<uint16_t> words;
    // Byte n starts at hex digit 2n, so 8 is byte 4 and 212 the end of byte 105. A shorter record
    // gives fewer words, and an incomplete last word is ignored.
    for (size_t at = 8; at + 4 <= 212 && at + 4 <= hex.size(); at += 4) {
        const unsigned lo = std::stoul(hex.substr(at, 2), nullptr, 16);
        const unsigned hi = std::stoul(hex.substr(at + 2, 2), nullptr, 16);
        // The low byte comes first in the record: "1027" gives lo 0x10 and hi 0x27, thus 0x2710 or
        // 10000.
        words.push_back(static_cast<uint16_t>(lo | hi << 8));
    }
    return words;
}

std::vector<uint16_t> expected_words(const Registers& regs) {
    std::vector<uint16_t> words;
    for (int r : record_registers()) {
        auto it = regs.find(r);
        // A register absent from the map is expected as 0, which keeps the later positions in
        // place.
        words.push_back(it == regs.end() ? 0 : it->second);
    }
    return words;
}

std::vector<Registers> read_snapshots(const std::string& path) {
    std::vector<Registers> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        // Skips a line that is not complete JSON, such as a last one cut off while being written.
        if (!Json::Reader().parse(line, v)) continue;
        Registers r;
        const Json::Value& regs = v["registers"];
        for (const auto& name : regs.getMemberNames())
            r[std::stoi(name)] = static_cast<uint16_t>(regs[name].asUInt());
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> link_args(Link link) {
    switch (link) {
        case Link::Tcp:
            // Port 0 lets the system pick a free port, so simulators do not collide.
            return {"--tcp", "127.0.0.1:0"};
        case Link::RtuTcp:
            return {"--rtu-tcp", "127.0.0.1:0"};
        case Link::Pty:
            break;
    }
    return {};
}

std::string link_name(Link link) {
    return link == Link::Tcp ? "ModbusTcp" : link == Link::RtuTcp ? "RtuOverTcp" : "Pty";
}

std::vector<std::string> on_link(Link link, std::vector<std::string> args) {
    for (const std::string& a : link_args(link)) args.push_back(a);
    return args;
}

Json::Value meter_config(const std::string& port, int device_id) {
    Json::Value m;
    m["device_id"] = device_id;
    m["port"] = port;
    m["baud"] = 9600;
    m["parity"] = "N";
    m["slave"] = 1;
    m["timeout_ms"] = 300;
    m["appSetting"]["b_mode"] = 2;
    return m;
}

std::string config_json(const Json::Value& meters, const std::string& history, int interval_ms) {
    Json::Value doc;
    // Always set, so the text is an object with at least one member; tests that splice in a
    // setting after the opening brace depend on that.
    doc["interval_ms"] = interval_ms;
    if (!history.empty()) doc["history"] = history;
    doc["meters"] = meters;
    return Json::FastWriter().write(doc);
}

std::string one_meter_json(const std::string& port) {
    Json::Value meters;
    meters.append(meter_config(port));
    return config_json(meters);
}

Runner::Runner(const std::vector<std::string>& args, const std::string& error_path)
    : proc_(
          [&] {
              std::vector<std::string> argv{gw_path()};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }(),
          error_path) {}

// False means that no line came in time, not that the line was no event: text that fails to parse
// goes to `other_lines` and still returns true.
bool Runner::take_line(int timeout_ms) {
    const auto line = proc_.read_line(timeout_ms);
    if (!line) return false;
    if (!line->empty() && (*line)[0] == '{') {
        Json::Value v;
        if (Json::Reader().parse(*line, v)) {
            events.push_back(v);
            return true;
        }
    }
    other_lines.push_back(*line);
    return true;
}

std::optional<Json::Value> Runner::wait_for(const std::function<bool(const Json::Value&)>& pred,
                                            int timeout_ms) {
    // One deadline covers all lines read, so a steady flow of other events cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        const size_t before = events.size();
        if (!take_line(static_cast<int>(left))) return std::nullopt;
        // Only an event added by this call is tested. Those already in `events` are not looked at
        // again; use named() for them.
        if (events.size() > before && pred(events.back())) return events.back();
    }
}

std::optional<Json::Value> Runner::wait_for(const std::string& event, const std::string& key,
                                            const std::string& value, int timeout_ms) {
    return wait_for(
        [&](const Json::Value& e) {
            // An empty `key` matches on the event name alone. A missing member reads as an empty
            // string.
            return e["event"].asString() == event && (key.empty() || e[key].asString() == value);
        },
        timeout_ms);
}

int Runner::finish(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Keeps reading while the process runs, since a full pipe would block it and it would
        // never exit. Its exit is asked for only when the output pauses, and what is left is then
        // drained.
        if (!take_line(100)) {
            if (auto st = proc_.wait(50)) {
                while (take_line(100)) {
                }
                return *st;
            }
        }
    }
    proc_.signal(SIGKILL);
    return -1;
}

void Runner::stop(int sig) { proc_.signal(sig); }

std::vector<Json::Value> Runner::named(const std::string& event) const {
    std::vector<Json::Value> out;
    for (const auto& e : events)
        if (e["event"].asString() == event) out.push_back(e);
    return out;
}

Finished run_program(const std::vector<std::string>& args, int timeout_ms) {
    ChildProcess p(args);
    // The program sees end of input at once instead of waiting for some.
    p.close_input();
    Finished f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto line = p.read_line(100)) {
            f.out += *line + "\n";
        } else if (auto st = p.wait(50)) {
            while (auto rest = p.read_line(100)) f.out += *rest + "\n";
            f.status = *st;
            return f;
        }
    }
    // Out of time: the status stays -1, and the output so far is kept for the test's message.
    p.signal(SIGKILL);
    return f;
}

Finished run_on_terminal(const std::vector<std::string>& args, const char* term, int columns,
                         int rows) {
    Finished f;
    const int far = posix_openpt(O_RDWR | O_NOCTTY);
    if (far < 0 || grantpt(far) != 0 || unlockpt(far) != 0) return f;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    // Set before the fork, so the program finds the size in place at its first query.
    ioctl(far, TIOCSWINSZ, &ws);
    const std::string near = ptsname(far);
    std::string script = "exec $KOVRIN_EXEC_WRAPPER \"$0\"";
    // Names each argument by position, so two give "$1" "$2" and the shell does not split or
    // expand their text.
    for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv{"/bin/sh", "-c", script, gw_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of `argv`, which must not change from here on.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(near.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) _exit(127);
        // Only standard output and standard error go to the terminal; standard input stays
        // inherited.
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("TERM", term, 1);
        execv("/bin/sh", cargv.data());
        _exit(127);
    }
    for (int quiet = 0; quiet < 400;) {  // 20 s without a byte
        pollfd p{far, POLLIN, 0};
        char buf[4096];
        // n is 0 when nothing came within 50 ms and negative once the near end is closed. Exit is
        // checked only when no bytes came, so pending output is collected first.
        const ssize_t n = poll(&p, 1, 50) > 0 ? read(far, buf, sizeof buf) : 0;
        if (n > 0) {
            f.out.append(buf, static_cast<size_t>(n));
            quiet = 0;
            continue;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // After a hang-up poll returns at once; the sleep keeps each round near 50 ms, on which
        // the 20 s limit (400 rounds) rests.
        if (n < 0) usleep(50000);  // the far end hung up: the runner is ending
        ++quiet;
    }
    if (f.status < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(far);
    return f;
}
