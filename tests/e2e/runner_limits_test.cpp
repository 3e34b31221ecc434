// What the runner refuses before it starts: numbers the line cannot use,
// meters that cannot share a line, ports that are no serial line, oversized
// configurations, plug-in files that would crash the loader, stored records
// of another meter.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "framework/scripted_transport.h"
#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/core/events/sink.h"
#include "gw/core/line/device_gate.h"
#include "gw/core/line/meter.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/outputs/history_output.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {
// Feeds the runner input it has to turn away (configurations, port names, plug-in files, stored
// records, database folders) and looks for a fragment of the reason in the error text. The tables
// also hold input that must be accepted, marked by a null message or by "opened", so a check that
// refuses too much fails as well. Configuration cases are written as JSON text by meter() and go
// through config_error() and expect_cases(); MeterRig puts a meter of the real plug-in on a
// scripted bus for the set-up and reload tests. Scratch names carry the process id, so two runs at
// once do not share files.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "kovrin-limits-" + std::to_string(getpid()) + "-" + name;
}

// The error parse_config gives for `meters` (a JSON array); empty if none.
std::string config_error(const std::string& meters) {
    Json::Value doc;
    // EXPECT, since ASSERT can only be used in a function that returns void. Text that is not JSON
    // is a mistake in the case itself and is printed.
    EXPECT_TRUE(Json::Reader().parse("{\"meters\":" + meters + "}", doc)) << meters;
    try {
        parse_config(doc);
        return {};
    } catch (const ConfigError& e) {
        // Only ConfigError counts as a refusal; another exception type passes through and fails
        // the test that called.
        return e.what();
    }
}

// One row for expect_cases(). The JSON array in meters is put together from meter() pieces, so a
// row shows only the settings it is about.
struct ConfigCase {
    const char* name;
    std::string meters;
    const char* message;  // part of the error; nullptr: accepted
};

void expect_cases(const std::vector<ConfigCase>& cases) {
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = config_error(c.meters);
        // config_error() gives an empty string for an accepted configuration. Comparing the whole
        // string prints the unexpected reason when one comes back.
        if (!c.message)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// One meter as a JSON object. The text in extra is pasted in as it stands, without a leading
// comma: meter("\"slave\":2", 2) gives {"device_id":2,"port":"/dev/ttyS9","slave":2}. The comma is
// added here only when extra has text, as a trailing comma would not be valid JSON. Calls that
// leave the port out put their meters on the same line.
std::string meter(const std::string& extra, int id = 1, const std::string& port = "/dev/ttyS9") {
    return "{\"device_id\":" + std::to_string(id) + ",\"port\":\"" + port + "\"" +
           (extra.empty() ? "" : "," + extra) + "}";
}

// The row at the top of the ranges must pass, and the rows one step beyond, such as slave 248,
// must fail, which pins the limits themselves. 2147483648 is one more than an int can hold, so it
// is refused as no integer before its range matters. Several fragments include the meter's number,
// so the error has to say which meter is meant.
TEST(ConfigLimits, NumbersOutsideWhatTheLineCanUseAreRefusedByKeyAndMeter) {
    expect_cases({
        {"usual speed", "[" + meter("\"baud\":19200") + "]", nullptr},
        {"top of every range",
         "[" +
             meter("\"slave\":247,\"timeout_ms\":60000,\"pause_ms\":10000,\"byte_timeout_ms\":"
                   "10000") +
             "]",
         nullptr},
        {"b_mode as text", "[" + meter("\"appSetting\":{\"b_mode\":\"2\"}") + "]", nullptr},
        {"speed the line would turn into 9600", "[" + meter("\"baud\":14400") + "]",
         "meters[0] (meter 1): \"baud\" 14400 is not a speed"},
        {"speed between two", "[" + meter("\"baud\":19201") + "]", "\"baud\" 19201"},
        {"speeds of other systems", "[" + meter("\"baud\":56000") + "]", "\"baud\" 56000"},
        {"speed beyond the top", "[" + meter("\"baud\":4000001") + "]", "\"baud\" 4000001"},
        {"speed libmodbus lacks", "[" + meter("\"baud\":2000000") + "]", "\"baud\" 2000000"},
        {"tiny speed", "[" + meter("\"baud\":5") + "]", "\"baud\" 5"},
        {"broadcast address", "[" + meter("\"slave\":0") + "]",
         "(meter 1): \"slave\" must be from 1 to 247, not 0"},
        {"address beyond", "[" + meter("\"slave\":248") + "]", "\"slave\" must be from 1 to 247"},
        {"no time-out", "[" + meter("\"timeout_ms\":0") + "]",
         "\"timeout_ms\" must be from 1 to 60000"},
        {"days of time-out", "[" + meter("\"timeout_ms\":300000000") + "]", "\"timeout_ms\""},
        {"negative pause", "[" + meter("\"pause_ms\":-1") + "]",
         "\"pause_ms\" must be from 0 to 10000"},
        {"long pause", "[" + meter("\"pause_ms\":15000") + "]", "\"pause_ms\""},
        {"pause beyond int", "[" + meter("\"pause_ms\":2147483648") + "]",
         "(meter 1): \"pause_ms\" must be an integer"},
        {"negative byte time-out", "[" + meter("\"byte_timeout_ms\":-5") + "]",
         "\"byte_timeout_ms\""},
        {"b_mode as a list", "[" + meter("\"appSetting\":{\"b_mode\":[]}", 3) + "]",
         "meters[0] (meter 3): \"appSetting\".\"b_mode\" must be a number"},
        {"appSetting as a number", "[" + meter("\"appSetting\":3") + "]",
         "\"appSetting\" must be an object"},
    });
}

// A meter without "slave" answers to address 1, so meter("") and meter("", 2) clash. The rows
// about speed, parity, stop bits and data bits therefore move the first meter to slave 2: only the
// settings can then be refused. Settings are compared after defaults are filled in, and two
// spellings of one path count as one port. On separate ports both the address and the speed are
// free, as the last row shows.
TEST(ConfigLimits, MetersOnOneLineAnswerToTheirOwnAddressWithOneSetOfSettings) {
    expect_cases({
        {"two addresses on a line",
         "[" + meter("\"slave\":1") + "," + meter("\"slave\":2", 2) + "]", nullptr},
        {"settings written out and left to default",
         "[" + meter("\"baud\":9600,\"parity\":\"N\",\"slave\":2") + "," + meter("", 2) + "]",
         nullptr},
        {"one address twice", "[" + meter("\"slave\":5") + "," + meter("\"slave\":5", 2) + "]",
         "meters[1] (meter 2): port /dev/ttyS9 and slave 5 are those of meters[0] (meter 1)"},
        {"default address twice", "[" + meter("") + "," + meter("", 2) + "]", "slave 1 are those"},
        {"two names of one device",
         "[" + meter("", 1, "/dev/null") + "," + meter("", 2, "/dev/../dev/null") + "]",
         "are those of meters[0]"},
        {"other speed", "[" + meter("\"slave\":2") + "," + meter("\"baud\":19200", 2) + "]",
         "share its settings"},
        {"other parity", "[" + meter("\"slave\":2") + "," + meter("\"parity\":\"E\"", 2) + "]",
         "parity E"},
        {"other stop bits", "[" + meter("\"slave\":2") + "," + meter("\"stop_bits\":2", 2) + "]",
         "stop_bits 2"},
        {"other data bits", "[" + meter("\"slave\":2") + "," + meter("\"data_bits\":7", 2) + "]",
         "data_bits 7"},
        {"separate lines", "[" + meter("") + "," + meter("\"baud\":19200", 2, "/dev/ttyS8") + "]",
         nullptr},
    });
}

TEST(ConfigLimits, PortsThatAreNoSerialLineAndOversizedFilesAreRefused) {
    const std::string plain = temp_path("plain");
    // The unnamed stream is closed at the end of this statement, so the byte is in the file before
    // a case looks at it.
    std::ofstream(plain) << "x";
    const std::string big = temp_path("big.json");
    {
        // The inner block closes the stream, and so writes out its buffer, before load_config
        // reads the file.
        std::ofstream out(big);
        // The padding is white space inside the object's braces. The file stays valid JSON with
        // one acceptable meter, which leaves its size as the only reason to refuse it.
        out << "{\"meters\":[" << meter("") << "]" << std::string(kMaxConfigBytes, ' ') << "}";
    }
    struct Case {
        const char* name;
        // Port checks and file loads take different arguments; wrapped as calls without any, they
        // share one table and one loop.
        std::function<void()> run;
        const char* message;  // nullptr: accepted
    };
    auto ports = [](const std::string& port) {
        // The port is captured by value, because the parameter is a reference to a temporary that
        // is gone by the time the loop runs the case.
        return [port] {
            Json::Value doc;
            Json::Reader().parse("{\"meters\":[" + meter("", 1, port) + "]}", doc);
            check_ports(parse_config(doc));
        };
    };
    // A device that does not exist yet is accepted, and so is a network port. /dev/zero never
    // comes to an end, so its refusal has to come from the kind of file and not from reading it.
    const Case cases[] = {
        {"not there yet", ports("/dev/kovrin-none"), nullptr},
        {"network port", ports("tcp://127.0.0.1:1502"), nullptr},
        {"not a terminal", ports("/dev/null"), "port /dev/null is not a serial line"},
        {"regular file", ports(plain), "is not a character device"},
        {"endless device", [] { load_config("/dev/zero"); },
         "/dev/zero: a character device, not a regular file"},
        {"huge file", [&] { load_config(big); }, "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            // Reached only if nothing was thrown, which is right just for the rows with a null
            // message.
            EXPECT_EQ(c.message, nullptr) << "accepted";
        } catch (const ConfigError& e) {
            // Has to stop the test here: find() below must not be given a null pointer.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    std::remove(plain.c_str());
    std::remove(big.c_str());
}

std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make a default istreambuf_iterator, which stands for the end of the stream.
    // A file that cannot be opened gives an empty vector.
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Returns the path, so a table row can create its file and name it in one expression. The stream
// is closed before the return, so the loader finds the bytes complete.
std::string write_bytes(const std::string& name, const std::vector<char>& bytes) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(PluginFile, WhatWouldCrashTheLoaderIsRefusedWithAReason) {
    const std::vector<char> real = file_bytes(KOVRIN_PLUGIN_PATH);
    // The cases below copy the first 20000 bytes and change byte 18, so a shorter or unreadable
    // plug-in must stop the test before those iterators run past the end.
    ASSERT_GT(real.size(), 20000u);
    std::vector<char> other_machine = real;
    // Flipping one bit gives a different machine whatever the build is for: 0x3E for x86-64
    // becomes 0x7E. The rest of the file stays intact, so nothing but the machine can be at fault.
    other_machine[18] = static_cast<char>(other_machine[18] ^ 0x40);  // e_machine, low byte
    struct Case {
        const char* name;
        std::string path;
        const char* message;  // nullptr: loads
    };
    // 64 bytes are exactly the header of a 64-bit ELF file: the header itself can be read, but the
    // tables it points to lie beyond the end. At 20000 bytes much more is there and the file still
    // stops early.
    const Case cases[] = {
        {"the plug-in", KOVRIN_PLUGIN_PATH, nullptr},
        {"cut short",
         write_bytes("short.so", std::vector<char>(real.begin(), real.begin() + 20000)),
         "cut short"},
        {"ELF header only",
         write_bytes("head.so", std::vector<char>(real.begin(), real.begin() + 64)),
         "outside the file"},
        {"another machine", write_bytes("other.so", other_machine), "for machine"},
        {"entry point is a number", KOVRIN_INT_ENTRY_PATH, "get_providers is not a function"},
        {"text", write_bytes("text.so", {'h', 'i', '\n'}), "not an ELF file"},
        {"a folder", testing::TempDir(), "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Plugin p(c.path);
            EXPECT_EQ(c.message, nullptr) << "loaded";
        } catch (const PluginError& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // The reason alone is not enough; the error must also name the file that was refused.
            EXPECT_NE(std::string(e.what()).find("cannot load plug-in " + c.path),
                      std::string::npos);
        }
        // Only files made by write_bytes() are removed. The other three paths belong to the build
        // or are the shared temporary folder.
        if (c.path != KOVRIN_PLUGIN_PATH && c.path != KOVRIN_INT_ENTRY_PATH &&
            c.path != testing::TempDir())
            std::remove(c.path.c_str());
    }
}

// One meter of the real plug-in on a scripted bus, its events collected.
struct MeterRig : Output {
    // The rig is its own output and is on the bus before the meter exists, so events from the
    // meter's set-up are collected too. The device number goes into the configuration and into the
    // settings handed to the device.
    explicit MeterRig(const Json::Value& settings, int device_id = 4) : sink(bus) {
        bus.add(*this, OutputOptions("rig"));
        MeterConfig cfg;
        cfg.device_id = device_id;
        cfg.port = "/dev/null";
        cfg.settings = settings;
        cfg.settings["device_id"] = device_id;
        meter = std::make_unique<Meter>(plugin().create_device(), cfg, sink, gate,
                                        std::make_unique<ScriptedTransport>());
    }
    // The meter goes first so that it can publish nothing more, then the bus hands over what is
    // queued. The members die in reverse order, events before bus, so a batch delivered later
    // would land in a destroyed vector.
    ~MeterRig() override {
        meter.reset();
        bus.flush();  // nothing left for write()
    }
    // Batches arrive when the bus delivers them, not when the meter publishes; the tests call
    // bus.flush() before they read events.
    void write(const std::vector<Event>& batch) override {
        events.insert(events.end(), batch.begin(), batch.end());
    }
    // Loaded at the first use and kept until the program ends, so the plug-in's code outlives the
    // devices it created.
    static Plugin& plugin() {
        static Plugin p(KOVRIN_PLUGIN_PATH);
        return p;
    }
    // The order of these members matters: sink is built on bus, and meter uses sink and gate, so
    // it comes last and is destroyed before them.
    EventBus bus;
    GatewaySink sink;
    DeviceGate gate;
    std::vector<Event> events;
    std::unique_ptr<Meter> meter;
};

// jsoncpp throws on a "b_mode" it cannot read as text: the meter says which
// one, and the device it was handed is not left behind (the leak check of
// the sanitizer run sees it).
TEST(MeterSetUp, SettingsTheDeviceThrowsOnNameTheMeterAndFreeTheDevice) {
    Json::Value settings;
    // parse_config refuses such a list (see "b_mode as a list" above). Building the meter directly
    // goes round that check and lets the value reach the device.
    settings["appSetting"]["b_mode"] = Json::Value(Json::arrayValue);
    try {
        MeterRig rig(settings);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("meter 4: settings refused"), std::string::npos)
            << e.what();
    }
}

TEST(MeterSetUp, StoredRecordOfAnotherDeviceIsNotReloaded) {
    MeterRig rig(Json::Value(Json::objectValue), 4);
    std::vector<unsigned char> record(113, 0);
    // The second number, 16777220, differs from 4 only in its highest byte. A comparison of the
    // low byte alone would take that record for one of this meter.
    for (uint32_t named : {5u, 4u + (1u << 24)}) {
        SCOPED_TRACE(named);
        // The record starts with the device number, lowest byte first: 16777220 becomes 4, 0, 0,
        // 1.
        for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(named >> (8 * i));
        rig.events.clear();
        EXPECT_FALSE(rig.meter->reload({record, std::chrono::system_clock::now()}));
        rig.bus.flush();
        ASSERT_EQ(rig.events.size(), 1u);
        const auto* err = rig.events[0].as<ErrorBody>();
        ASSERT_TRUE(err);
        EXPECT_NE(err->message.find("names device " + std::to_string(named) + ", not 4"),
                  std::string::npos)
            << err->message;
    }
    // The last pass left 4, 0, 0, 1 in front; clearing the highest byte makes it device 4. Nothing
    // else changes, which shows that the number was the only thing refused.
    record[0] = 4;
    record[3] = 0;
    rig.events.clear();
    EXPECT_TRUE(rig.meter->reload({record, std::chrono::system_clock::now()}));
    rig.bus.flush();
    EXPECT_EQ(rig.events.front().kind(), EventKind::Loaded);
}
}  // namespace

namespace {
// What opening `db` for writing says, as a user who owns none of it: run as
// root, permissions would not bind, so a child process gives root up.
std::string open_as_stranger(const std::string& db) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string said = "opened";
        // The group is given up first, since a process that is no longer root may not change it. A
        // run that did not start as root skips both calls.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) said = "setuid failed";
        try {
            // The store is closed again at once; only whether its constructor throws matters.
            if (said == "opened") HistoryStore store(db);
        } catch (const HistoryError& e) {
            said = std::string(e.kind() == HistoryError::ReadOnly ? "read-only: " : "other: ") +
                   e.what();
        }
        if (write(pipe_fds[1], said.data(), said.size()) < 0) _exit(1);
        // _exit ends the child right here. Returning would run the remaining tests a second time,
        // and a normal exit would write out buffers copied from the parent.
        _exit(0);
    }
    // While the parent keeps its own write end open, read() below would wait for more instead of
    // reporting the end.
    close(pipe_fds[1]);
    std::string said;
    char buf[512];
    // A message may come in pieces or be longer than the buffer, so this reads on until the
    // child's end of the pipe is closed.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return said;
}

TEST(HistoryStorage, ReadOnlyStorageIsAClearErrorAtStartAlsoWithAJournalLeftBehind) {
    namespace fs = std::filesystem;
    const fs::path base = temp_path("ro");
    fs::remove_all(base);
    fs::create_directories(base / "empty");
    fs::create_directories(base / "journal");
    {
        // A journal left behind: copied while its writer still holds it.
        HistoryStore writer((base / "w.db").string());
        const unsigned char rec[3] = {1, 2, 3};
        writer.add(1, rec, sizeof rec);
        // SQLite folds its journal into the database and deletes it when the last connection
        // closes, so the three files are copied while writer is still open.
        for (const char* ext : {"", "-wal", "-shm"})
            fs::copy_file(base / (std::string("w.db") + ext),
                          base / "journal" / (std::string("h.db") + ext));
    }
    // An empty journal would turn the second case into a plain read-only database.
    ASSERT_GT(fs::file_size(base / "journal" / "h.db-wal"), 0u);
    fs::create_directories(base / "writable");
    // Others may enter the base folder, or the stranger could not reach the cases at all; the
    // owner keeps full rights for the clean-up.
    fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const char* dir : {"empty", "journal"}) {
        for (const auto& f : fs::directory_iterator(base / dir))
            fs::permissions(f.path(), fs::perms::owner_read | fs::perms::others_read);
        // The folder loses write permission too, since SQLite creates its journal files next to
        // the database. The owner's right is taken as well, so the refusal also holds when the
        // tests run as an ordinary user who owns these folders.
        fs::permissions(base / dir, fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    fs::permissions(base / "writable", fs::perms::all);
    struct Case {
        const char* name;
        fs::path db;
        const char* said;
    };
    // The writable folder is opened by the same stranger, which shows that the refusals come from
    // the permissions and not from the change of user.
    const Case cases[] = {
        {"folder that cannot be written", base / "empty" / "h.db", "read-only: "},
        {"journal left behind", base / "journal" / "h.db", "read-only: "},
        {"writable folder", base / "writable" / "h.db", "opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = open_as_stranger(c.db.string());
        // rfind from position 0 tries only the start of the text, so this asks whether said begins
        // with the expected words.
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        if (std::string(c.said) != "opened") {
            EXPECT_NE(said.find("cannot be written"), std::string::npos) << said;
        }
    }
    // Deleting a file needs write permission on its folder, so this has to come before remove_all.
    for (const char* dir : {"empty", "journal"}) fs::permissions(base / dir, fs::perms::owner_all);
    fs::remove_all(base);
}
}  // namespace
