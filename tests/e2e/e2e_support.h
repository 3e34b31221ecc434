// Runner and simulator as separate processes: start them, follow the
// runner's JSON events, compare records with the simulator's registers.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gw/commands/child_process.h"
#include "gw/commands/sim_process.h"

using namespace kovrin::gw;

// A folder of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes `text` to the named file and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string dir_;
};

// Registers of the meter: register number -> value.
using Registers = std::map<int, uint16_t>;

// A profile holding a distinct value in every register the meter is read at.
Registers distinct_profile();
std::string profile_json(const Registers& regs);
// The 51 registers of a cycle, in the order of the record's bytes 4 to 105.
std::vector<int> record_registers();
// Bytes 4 to 105 of a record as register words.
std::vector<uint16_t> record_words(const std::string& hex);
std::vector<uint16_t> expected_words(const Registers& regs);
// The simulator's --snapshots file, one register map per started cycle.
std::vector<Registers> read_snapshots(const std::string& path);

// The links the simulator serves and the runner polls over.
enum class Link { Pty, Tcp, RtuTcp };
constexpr Link kAllLinks[] = {Link::Pty, Link::Tcp, Link::RtuTcp};
// The simulator's arguments for `link` (a loopback port of its choice).
std::vector<std::string> link_args(Link link);
std::string link_name(Link link);
// `args` with the link's arguments added.
std::vector<std::string> on_link(Link link, std::vector<std::string> args);

// Tests that run on every link, each a parameter of the same test.
class OnEveryLink : public testing::TestWithParam<Link> {};

// One meter's configuration (device 1 on `port`, threshold mode 2), to add to.
Json::Value meter_config(const std::string& port, int device_id = 1);
std::string config_json(const Json::Value& meters, const std::string& history = {},
                        int interval_ms = 20);
// The configuration text of one meter (meter_config) on `port`.
std::string one_meter_json(const std::string& port);

class Runner {
public:
    // Standard error is inherited, or appended to `error_path`.
    explicit Runner(const std::vector<std::string>& args, const std::string& error_path = {});

    // Reads events until one satisfies `pred`; nothing after `timeout_ms`.
    std::optional<Json::Value> wait_for(const std::function<bool(const Json::Value&)>& pred,
                                        int timeout_ms);
    std::optional<Json::Value> wait_for(const std::string& event, const std::string& key,
                                        const std::string& value, int timeout_ms);
    // Reads the rest of the output and returns the exit status (-1: hung).
    int finish(int timeout_ms);
    void stop(int sig);
    // Waits for the exit without reading its output; nothing while running.
    std::optional<int> exited(int timeout_ms) { return proc_.wait(timeout_ms); }

    std::vector<Json::Value> events;       // every event so far
    std::vector<std::string> other_lines;  // lines that are not events
    std::vector<Json::Value> named(const std::string& event) const;

private:
    bool take_line(int timeout_ms);
    ChildProcess proc_;
};

// Runs a command to its end: exit status and standard output.
struct Finished {
    int status = -1;
    std::string out;
};
Finished run_program(const std::vector<std::string>& args, int timeout_ms = 20000);
// What `kovrin-gw ARGS` writes to a terminal of type `term` and of `columns`
// x `rows` (0 x 0: one that does not know its size), read from its far end
// until the runner has ended.
Finished run_on_terminal(const std::vector<std::string>& args, const char* term, int columns = 0,
                         int rows = 0);

// A named pipe that its reader opened and never reads: a writer blocks once
// its one page is full.
class StoppedReader {
public:
    explicit StoppedReader(std::string path);
    ~StoppedReader();
    StoppedReader(const StoppedReader&) = delete;
    StoppedReader& operator=(const StoppedReader&) = delete;
    bool open_for_reading() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// `kovrin-gw ARGS` with its standard output into `out`, standard error
// appended to `error_path`.
std::unique_ptr<ChildProcess> gw_writing_to(const std::string& out,
                                            const std::vector<std::string>& args,
                                            const std::string& error_path);

std::string gw_path();
std::string sim_path();
