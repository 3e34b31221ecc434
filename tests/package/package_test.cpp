// The Debian packages as a site or a gateway image gets them: lintian's
// verdict, an installation with dpkg into a scratch root and the programs
// run from it, and the gateways' objects in the cross-built packages.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kovrin_version.h"
#include "target/elf_image.h"

namespace {
const std::string kVersion = KOVRIN_VERSION;

// The name follows package_version_architecture.deb. Without `arch` it is the package built for
// this machine; the cross-built ones are asked for by the names in kCrossTargets. Nothing here
// checks that the file is there.
std::string deb(const std::string& package, const std::string& arch = KOVRIN_DEB_ARCH) {
    return std::string(KOVRIN_PACKAGE_DIR) + "/" + package + "_" + kVersion + "_" + arch + ".deb";
}

// Any failure of stat() counts as absent, and so does a symbolic link whose target is missing,
// because stat() follows links.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The redirection is appended to the text, so in a chain of commands it applies to the last one.
// The status is the shell's, which for a chain joined by && is that of the first command to fail.
Finished shell(const std::string& command, int timeout_ms = 60000) {
    return run_program({"/bin/sh", "-c", command + " 2>&1"}, timeout_ms);
}

// Replaces every "@ROOT@" in `text`.
std::string with_root(std::string text, const std::string& root) {
    // Each search starts again from the front, so `root` itself must not contain the placeholder,
    // or the loop would never end.
    for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root);
    return text;
}

// The gateways' architectures, as Debian names them, and their objects.
struct CrossTarget {
    const char* arch;
    unsigned char elf_class;
    uint16_t machine;
};
// Both targets are little-endian, and the cross-package test asserts that for each entry without a
// field for it. The lintian test goes through this table too, so a new entry is covered by both.
const CrossTarget kCrossTargets[] = {
    {"mipsel", ELFCLASS32, EM_MIPS},
    {"arm64", ELFCLASS64, EM_AARCH64},
};

// The package note the plug-in carries, or "" without one.
std::string package_metadata(const ElfImage& elf) {
    // Owner and type have to match together, because ELF note types are numbered separately by
    // each owner.
    for (const auto& note : elf.notes)
        if (note.owner == "FDO" && note.type == 0xcafe1a7e) return note.desc;
    return {};
}
// Compared as a whole string with the note's text, so the order of the keys and the lack of spaces
// matter. It uses kVersion, which is initialised earlier because it is defined above in the same
// file.
const std::string kPluginMetadata =
    R"({"type":"deb","name":"kovrin-plugin","version":")" + kVersion + R"("})";
}  // namespace

TEST(Packages, LintianFindsNoErrorAndNoWarningBeyondTheKeptOnes) {
    std::string debs;
    std::vector<std::string> archs = {KOVRIN_DEB_ARCH};
    for (const CrossTarget& t : kCrossTargets) archs.push_back(t.arch);
    // Packages that were not built are left out, so a machine without the cross builds still
    // checks its own. The assertion below keeps the list from being empty: the native kovrin-gw
    // has to be in it.
    for (const std::string& arch : archs)
        for (const char* package :
             {"kovrin-plugin", "kovrin-gw", "kovrin-tools", "kovrin-dbg", "kovrin-central"})
            if (exists(deb(package, arch))) debs += " " + deb(package, arch);
    ASSERT_NE(debs.find(deb("kovrin-gw")), std::string::npos) << "not built: " << debs;
    // Tags listed in the kept file are suppressed before the verdict, so any other error or
    // warning gives a non-zero status and fails the test.
    const Finished lint = shell("lintian --fail-on error,warning --suppress-tags-from-file " +
                                    std::string(KOVRIN_LINTIAN_KEPT) + debs,
                                180000);
    EXPECT_EQ(lint.status, 0) << lint.out;
}

// The packages installed with dpkg into a scratch root (their
// libraries come from the machine).
class InstalledPackages : public ::testing::Test {
protected:
    // Installs once for the whole suite. The tests share this root, so what one of them writes or
    // changes there is seen by those that run after it.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        // The directory's name is part of an expected output: the central configuration case looks
        // for "root/usr/bin/../lib/kovrin/kovrin.so".
        root_ = dir_->path("root");
        // dpkg needs its database directories and a status file, even an empty one, before it
        // works on a new root. Dependencies are forced because that empty database knows none of
        // the machine's libraries, and maintainer scripts run without chroot because the root has
        // no shell or tools of its own. Only a user other than root needs --force-not-root.
        const Finished setup = shell(with_root(
            "mkdir -p @ROOT@/var/lib/dpkg/info @ROOT@/var/lib/dpkg/updates && "
            "touch @ROOT@/var/lib/dpkg/status && "
            "dpkg --root=@ROOT@ --log=/dev/null --force-depends --force-script-chrootless " +
                std::string(geteuid() == 0 ? "" : "--force-not-root ") + "-i " +
                deb("kovrin-plugin") + " " + deb("kovrin-gw") + " " + deb("kovrin-tools") + " " +
                deb("kovrin-dbg") + " " + deb("kovrin-central"),
            root_));
        // The result is kept in a flag rather than asserted here, so that SetUp() fails each test
        // with a clear reason. dpkg's own output is printed once, below.
        installed_ = setup.status == 0;
        if (!installed_) std::fprintf(stderr, "%s", setup.out.c_str());
    }
    // Lets go of the directory when the suite ends instead of at program exit; path() must not be
    // used for files after this.
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override { ASSERT_TRUE(installed_) << "dpkg -i into " << root_ << " failed"; }

    // Plain concatenation: `in_root` has to start with a slash, as in path("/usr/bin/kovrin-gw").
    static std::string path(const std::string& in_root) { return root_ + in_root; }

    static std::unique_ptr<TempDir> dir_;
    static std::string root_;
    static bool installed_;
};
std::unique_ptr<TempDir> InstalledPackages::dir_;
std::string InstalledPackages::root_;
bool InstalledPackages::installed_ = false;

TEST_F(InstalledPackages, CommandsFromTheInstalledFiles) {
    struct Case {
        const char* name;
        std::string command;  // @ROOT@: the scratch root
        // The exit status of the whole shell line, which need not be 0 for a good result. The
        // simulator case expects 1, because grep -c prints 0 and exits with 1 when no line
        // matches.
        int status;
        std::string output;  // a part of the output
    };
    // The cases run in this order in the shared root, and the two unit cases leave edited copies
    // of the units in its verify directory. A command added to the runner's help needs a manual
    // page with the listed sections and a mention in the runner's page, and it changes the
    // expected "10 pages".
    const std::vector<Case> cases = {
        {"runner version", "@ROOT@/usr/bin/kovrin-gw --version", 0, "kovrin-gw " + kVersion},
        {"simulator version", "@ROOT@/usr/bin/kovrin-sim --version", 0, "kovrin-sim " + kVersion},
        {"ingest version", "@ROOT@/usr/bin/kovrin-ingest --version", 0,
         "kovrin-ingest " + kVersion},
        {"shipped central configuration checks, with the packaged plug-in",
         "@ROOT@/usr/bin/kovrin-ingest check --config @ROOT@/etc/kovrin/central.json", 0,
         "root/usr/bin/../lib/kovrin/kovrin.so"},
        {"central configuration is a conffile, the unit beside it",
         "dpkg-query --root=@ROOT@ -W -f='${Conffiles}\\n' kovrin-central && "
         "dpkg-query --root=@ROOT@ -S /lib/systemd/system/kovrin-ingest.service",
         0, "/etc/kovrin/central.json "},
        {"plug-in checksum", "cd @ROOT@/usr/lib/kovrin && sha256sum -c kovrin.so.sha256", 0,
         "kovrin.so: OK"},
        {"simulator in the tools package, not in production's",
         "dpkg-query --root=@ROOT@ -S /usr/bin/kovrin-sim; dpkg-deb -c " + deb("kovrin-gw") +
             " | grep -c kovrin-sim",
         1, "kovrin-tools: /usr/bin/kovrin-sim\n0\n"},
        {"manual pages of both programs",
         "dpkg-query --root=@ROOT@ -S /usr/share/man/man1/kovrin-gw.1.gz "
         "/usr/share/man/man1/kovrin-sim.1.gz && "
         "zcat @ROOT@/usr/share/man/man1/kovrin-gw.1.gz | grep -c 'poll the meters of a' && "
         "zcat @ROOT@/usr/share/man/man1/kovrin-gw.1.gz | grep -c 'read holding registers' && "
         "zcat @ROOT@/usr/share/man/man1/kovrin-sim.1.gz | grep -c 'Modbus slaves'",
         0,
         "kovrin-gw: /usr/share/man/man1/kovrin-gw.1.gz\n"
         "kovrin-tools: /usr/share/man/man1/kovrin-sim.1.gz\n1\n1\n1\n"},
        // Every command the runner lists has its page, with the sections a
        // person looks for; the runner's page names them.
        {"a manual page of every command",
         "n=0; for c in $(@ROOT@/usr/bin/kovrin-gw --help | sed -n '/^commands:/,/^$/p' | "
         "awk 'NR > 1 && NF { print $1 }'); do "
         "f=/usr/share/man/man1/kovrin-gw-$c.1.gz; "
         "dpkg-query --root=@ROOT@ -S $f >/dev/null || { echo \"no page of $c\"; exit 1; }; "
         "for s in NAME SYNOPSIS OPTIONS CONFIGURATION FILES 'EXIT STATUS'; do "
         "zcat @ROOT@$f | grep -q \"^\\.SH $s\" || { echo \"$c: no $s\"; exit 1; }; done; "
         "zcat @ROOT@/usr/share/man/man1/kovrin-gw.1.gz | grep -qF \"kovrin\\\\-gw\\\\-$c\" || "
         "{ echo \"kovrin-gw(1) does not name $c\"; exit 1; }; "
         "n=$((n + 1)); done; echo \"$n pages\"",
         0, "10 pages"},
        {"configuration is a conffile",
         "dpkg-query --root=@ROOT@ -W -f='${Conffiles}\\n' kovrin-gw", 0, "/etc/kovrin/gw.json "},
        {"shipped configuration reads, every meter left out",
         "@ROOT@/usr/bin/kovrin-gw check --config @ROOT@/etc/kovrin/gw.json", 1,
         "no meters configured"},
        {"debug information for every object",
         "for f in bin/kovrin-gw bin/kovrin-sim lib/kovrin/kovrin.so lib/kovrin/libkovrin-host.so; "
         "do id=$(readelf -n @ROOT@/usr/$f | sed -n 's/.*Build ID: *//p'); "
         "d=@ROOT@/usr/lib/debug/.build-id/$(echo $id | cut -c1-2)/$(echo $id | cut -c3-).debug; "
         "[ -n \"$id\" ] && readelf -S $d | grep -q debug_info || { echo \"none for $f\"; exit 1; "
         "}; "
         "done; echo found",
         0, "found"},
        // The unit as installed, its programs looked for in the scratch root.
        {"service unit verifies",
         "mkdir -p @ROOT@/verify && sed 's|=/usr/|=@ROOT@/usr/|' "
         "@ROOT@/lib/systemd/system/kovrin-gw.service >@ROOT@/verify/kovrin-gw.service && "
         "grep -q '^ExecStart=/usr/bin/kovrin-gw run --config /etc/kovrin/gw.json$' "
         "@ROOT@/lib/systemd/system/kovrin-gw.service && "
         "systemd-analyze verify @ROOT@/verify/kovrin-gw.service && echo verified",
         0, "verified"},
        {"ingest unit verifies",
         "mkdir -p @ROOT@/verify && sed 's|=/usr/|=@ROOT@/usr/|' "
         "@ROOT@/lib/systemd/system/kovrin-ingest.service >@ROOT@/verify/kovrin-ingest.service && "
         "systemd-analyze verify @ROOT@/verify/kovrin-ingest.service && echo verified",
         0, "verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The placeholder is filled in only now, since the root's path is not known until the
        // suite has been set up. The checks below do not stop the loop, so one failing case leaves
        // the others to run.
        const Finished f = shell(with_root(c.command, root_));
        EXPECT_EQ(f.status, c.status) << f.out;
        EXPECT_NE(f.out.find(c.output), std::string::npos) << f.out;
    }
}

// The closed device policy lets in the serial lines of the common boards:
// each driver's group as /proc/devices names it.
TEST_F(InstalledPackages, ServiceReachesTheCommonSerialLines) {
    std::ifstream in(path("/lib/systemd/system/kovrin-gw.service"));
    // The extra parentheses round the first iterator keep this from being read as the declaration
    // of a function.
    const std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newlines on both sides ask for exactly this line, so a commented-out or longer one does
    // not count. The list below means little without it: under the closed policy a serial device
    // is reachable only if DeviceAllow= names it.
    ASSERT_NE(unit.find("\nDevicePolicy=closed\n"), std::string::npos) << unit;
    const struct {
        const char* group;
        const char* lines;
    } drivers[] = {
        {"ttyS", "8250/16550 UARTs of PCs and most boards"},
        {"ttyUSB", "USB serial adapters"},
        {"ttyACM", "USB CDC-ACM modems and adapters"},
        {"ttyAMA", "ARM PL011 (Raspberry Pi)"},
        {"ttymxc", "NXP i.MX UARTs"},
        {"ttySC", "SC16IS7xx SPI/I2C UARTs"},
        {"ttyO", "TI OMAP/AM335x UARTs"},
        {"ttyTHS", "NVIDIA Tegra high-speed UARTs"},
        {"ttyLP", "NXP LPUARTs (i.MX 8, Layerscape)"},
    };
    // The " rw" straight after the group keeps similar names apart: an entry for ttySC does not
    // satisfy the search for ttyS.
    for (const auto& d : drivers) {
        SCOPED_TRACE(d.lines);
        EXPECT_NE(unit.find(std::string("\nDeviceAllow=char-") + d.group + " rw\n"),
                  std::string::npos)
            << d.group;
    }
}

// systemd's own rating of the unit's sandbox: 0 is closed, 10 wide open.
TEST_F(InstalledPackages, ServiceExposureIsLow) {
    // Offline mode rates the unit file at the given path, so the service need not be installed or
    // running on this machine.
    const Finished rating = shell("systemd-analyze security --offline=yes --no-pager " +
                                  path("/lib/systemd/system/kovrin-gw.service"));
    ASSERT_EQ(rating.status, 0) << rating.out;
    const std::string overall = "Overall exposure level for kovrin-gw.service: ";
    const size_t at = rating.out.find(overall);
    ASSERT_NE(at, std::string::npos) << rating.out;
    // strtod() reads the number right after the label and stops at the first character that is not
    // part of it: "1.8 OK" gives 1.8.
    const double exposure = std::strtod(rating.out.c_str() + at + overall.size(), nullptr);
    // strtod() returns 0 when it finds no number, which would pass the upper limit below; this
    // check turns an unreadable rating into a failure.
    EXPECT_GT(exposure, 0.0) << rating.out.substr(at);
    EXPECT_LE(exposure, 2.5) << rating.out;
}

namespace {
// The shipped configuration with its commented-out meter taken in, on
// `port`, the history in `history`.
std::string shipped_with_its_meter(const std::string& shipped, const std::string& port,
                                   const std::string& history) {
    std::istringstream in(shipped);
    std::string text, meter;
    // Exactly two spaces, two slashes and two spaces mark a line of the meter. A comment laid out
    // differently stays in the text as it is, so the shipped file has to keep this layout.
    const std::string commented = "  //  ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(commented, 0) == 0)
            meter += line.substr(commented.size()) + "\n";
        else
            text += line + "\n";
    }
    // Replaces the first occurrence only and tells whether there was one.
    auto replace = [](std::string& s, const std::string& what, const std::string& with) {
        const size_t at = s.find(what);
        if (at != std::string::npos) s.replace(at, what.size(), with);
        return at != std::string::npos;
    };
    // The meter goes in first, because a serial path inside the commented lines is found only once
    // they are part of the text. Each of the three has to be found: if the shipped file words one
    // differently, the result is empty and the caller's assertion prints the file.
    if (!replace(text, "\"meters\": []", "\"meters\": [" + meter + "]") ||
        !replace(text, "/var/lib/kovrin/history.db", history) ||
        !replace(text, "/dev/ttyUSB0", port))
        return {};
    return text;
}

// Counts the record events of one data_id, so a meter that reports several counts once per poll.
// One meter over one cycle is expected to give 1, two meters over three cycles at least 6.
int records_in(const std::string& json_lines) {
    int records = 0;
    std::istringstream lines(json_lines);
    for (std::string line; std::getline(lines, line);) {
        Json::Value event;
        // Lines that are not JSON, such as messages mixed into the output, are passed over instead
        // of failing the count.
        if (Json::Reader().parse(line, event) && event["event"] == "record")
            records += event["data_id"] == 5156;
    }
    return records;
}
}  // namespace

// The meter the shipped configuration shows, taken in, is a configuration
// the installed runner polls; no "plugin" in it: the installed runner finds
// the installed plug-in, and its host library, below its own prefix.
TEST_F(InstalledPackages, ShippedMeterTakenInPollsTheInstalledSimulator) {
    // Has to outlive the run below, which polls it through sim.port().
    SimProcess sim(path("/usr/bin/kovrin-sim"));
    TempDir work;
    std::ifstream in(path("/etc/kovrin/gw.json"));
    const std::string shipped((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const std::string text = shipped_with_its_meter(shipped, sim.port(), work.path("history.db"));
    ASSERT_FALSE(text.empty()) << shipped;
    const std::string config = work.write("gw.json", text);

    // Checked first with the same file, so a configuration that does not load is told apart from
    // polling that fails.
    const Finished check = run_program({path("/usr/bin/kovrin-gw"), "check", "--config", config});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("configuration usable"), std::string::npos) << check.out;
    // One cycle makes the runner end by itself, and makes the expected count of records exact.
    const Finished run = run_program(
        {path("/usr/bin/kovrin-gw"), "run", "--config", config, "--cycles", "1", "--json"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(records_in(run.out), 1) << run.out;
}

namespace {
// systemd's groups of system calls: each group's calls and groups.
std::map<std::string, std::vector<std::string>> syscall_groups() {
    // The listing's status is not checked here. If it fails the map is empty, no group expands,
    // and the assertion on "read" in the test that uses it fails.
    const Finished listing = shell("systemd-analyze syscall-filter --no-pager");
    std::map<std::string, std::vector<std::string>> groups;
    std::istringstream lines(listing.out);
    std::string group;
    for (std::string line; std::getline(lines, line);) {
        // A line starting with @ in the first column opens a group, and the indented lines after
        // it belong to that group until the next such line.
        if (!line.empty() && line[0] == '@') group = line;
        std::istringstream words(line);
        std::string word;
        // Only lines indented by four spaces hold members, one to a line; those starting with #
        // are descriptions. A member may itself be a group, which add_calls() resolves later.
        if (line.rfind("    ", 0) == 0 && words >> word && word[0] != '#')
            groups[group].push_back(word);
    }
    return groups;
}

// Adds a call by its name, or walks down through a group until only calls are left:
// @system-service leads to @basic-io and that to read. A group the map does not hold adds nothing,
// and no group may contain itself, or the recursion would not end.
void add_calls(const std::map<std::string, std::vector<std::string>>& groups,
               const std::string& name, std::set<std::string>& calls) {
    if (name[0] != '@') {
        calls.insert(name);
        return;
    }
    const auto it = groups.find(name);
    if (it != groups.end())
        for (const std::string& member : it->second) add_calls(groups, member, calls);
}

// The calls the unit's SystemCallFilter= lines leave a service: its allow
// list less every "~" list.
std::set<std::string> filtered_calls(const std::string& unit) {
    const auto groups = syscall_groups();
    std::set<std::string> allowed, denied;
    std::istringstream lines(unit);
    const std::string key = "SystemCallFilter=";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::string list = line.substr(key.size());
        // A leading "~" turns the whole line into a deny list, not only its first word, so it is
        // cut off before the words are read.
        const bool deny = !list.empty() && list[0] == '~';
        std::istringstream words(deny ? list.substr(1) : list);
        for (std::string word; words >> word;) add_calls(groups, word, deny ? denied : allowed);
    }
    // Taken off after all the lines have been read, so their order does not matter. With
    // @system-service allowed and ~@privileged denied, read stays and setuid goes.
    for (const std::string& call : denied) allowed.erase(call);
    return allowed;
}

// The names of the system calls in an strace -f log.
std::set<std::string> traced_calls(const std::string& log) {
    std::set<std::string> calls;
    // Matches the process id that strace -f writes first, then the call's name, also where an
    // interrupted call is taken up again: "12 read(3," and "12 <... read resumed>" both give read.
    // Lines about signals and exits, such as "12 +++ exited with 0 +++", give nothing.
    const std::regex call(R"(^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ])");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call)) calls.insert(m[1]);
    }
    return calls;
}
}  // namespace

// The unit's system call filter holds every call the installed runner makes
// as the service's kind of user: a serial line (a pseudo-terminal) and a
// Modbus TCP line, the history, an uplink that cannot connect, the page's
// listener, the control socket.
TEST_F(InstalledPackages, EverySystemCallOfARunPassesTheUnitsFilter) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    // strace can switch to another user with -u only when it is started by root.
    if (geteuid() != 0) GTEST_SKIP() << "runs the runner as nobody: needs root";
    std::ifstream in(path("/lib/systemd/system/kovrin-gw.service"));
    const std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::set<std::string> allowed = filtered_calls(unit);
    // These two lines test the filter's own reading before it is relied on: read shows that the
    // groups were expanded, and the absence of setuid that the deny lists were taken off.
    ASSERT_GT(allowed.count("read"), 0u) << unit;
    ASSERT_EQ(allowed.count("setuid"), 0u) << unit;

    // Everything the runner loads lies below this directory, and nobody has to be able to pass
    // through it to reach the programs and the plug-in.
    ASSERT_EQ(chmod(dir_->path("").c_str(), 0755), 0);
    SimProcess serial(path("/usr/bin/kovrin-sim"));
    ASSERT_EQ(chmod(serial.port().c_str(), 0666), 0);  // the dialout group's, on a gateway
    SimProcess tcp(path("/usr/bin/kovrin-sim"), link_args(Link::Tcp));
    TempDir work;
    // The runner creates its history and its control socket in here as nobody, so the directory
    // has to be writable for that user.
    ASSERT_EQ(chmod(work.path("").c_str(), 0777), 0);
    Json::Value meters;
    meters.append(meter_config(serial.port(), 1));
    meters.append(meter_config(tcp.port(), 2));
    Json::Value doc;
    // config_json() gives text, so it is parsed again to add the keys for the uplink, the listener
    // and the control socket. Each switches on a part of the runner whose system calls should show
    // up in the trace; a new part needs its key here to be covered.
    Json::Reader().parse(config_json(meters, work.path("history.db"), 50), doc);
    doc["gateway_id"] = "traced";
    doc["mqtt"]["url"] = "mqtt://127.0.0.1:9";  // nothing listens there
    // Port 0 lets the kernel pick a free port, so the test cannot clash with a service on the
    // machine.
    doc["http"]["listen"] = "127.0.0.1:0";
    doc["control_socket"] = work.path("gw.sock");
    const std::string config = work.write("gw.json", Json::FastWriter().write(doc));
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);

    const std::string trace = work.path("trace");
    // -f follows the threads and child processes as well, and puts the process id at the start of
    // each line, which traced_calls() depends on.
    const Finished run = run_program(
        {"/usr/bin/strace", "-f", "-qq", "-u", "nobody", "-o", trace, path("/usr/bin/kovrin-gw"),
         "run", "--config", config, "--cycles", "3", "--json"},
        120000);
    ASSERT_EQ(run.status, 0) << run.out;
    // Two meters over three cycles: fewer than 6 records would mean that a line was not really
    // polled and its calls are missing from the trace.
    ASSERT_GE(records_in(run.out), 6) << run.out;
    std::ifstream log(trace);
    const std::string calls((std::istreambuf_iterator<char>(log)),
                            std::istreambuf_iterator<char>());
    const std::set<std::string> used = traced_calls(calls);
    // An empty or unreadable trace would have no refused call and would pass; any dynamically
    // linked program opens its libraries with openat.
    ASSERT_GT(used.count("openat"), 0u) << "no trace read";
    // The calls are gathered into one string, so a single failure names all that the filter lacks.
    std::string refused;
    for (const std::string& call : used)
        if (!allowed.count(call)) refused += " " + call;
    EXPECT_EQ(refused, "") << "calls the unit's SystemCallFilter= refuses";

    // MemoryDenyWriteExecute= refuses memory both writable and executable
    // and any mprotect() to executable; the plug-in is loaded without either.
    EXPECT_NE(calls.find("/kovrin/kovrin.so\""), std::string::npos) << "not loaded";
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        const bool protect = line.find("mprotect(") != std::string::npos;
        const bool map = line.find(" mmap(") != std::string::npos;
        const bool exec = line.find("PROT_EXEC") != std::string::npos;
        // An mprotect() with PROT_EXEC fails whatever else it asks for, an mmap() only if it asks
        // for PROT_WRITE too. The loader's usual mapping of code, PROT_READ|PROT_EXEC, therefore
        // passes.
        EXPECT_FALSE(exec && (protect || (map && line.find("PROT_WRITE") != std::string::npos)))
            << line;
    }
}

TEST_F(InstalledPackages, PluginExportsOnlyItsEntryAndCarriesItsVersion) {
    const ElfImage plugin = read_elf(path("/usr/lib/kovrin/kovrin.so"));
    // The whole list is compared, so one more exported symbol fails just as a missing entry point
    // does.
    EXPECT_EQ(plugin.exported, std::vector<std::string>{"get_providers"});
    EXPECT_EQ(package_metadata(plugin), kPluginMetadata);
}

// Purging takes what the package made (its configuration, the history) and
// leaves the administrator's own files, and says which.
TEST(PurgedPackages, KeepOnlyTheAdministratorsFiles) {
    struct Case {
        const char* name;
        const char* own_file;  // put in /etc/kovrin before the purge; "" none
        bool etc_kept;
    };
    const Case cases[] = {
        {"nothing of the administrator's", "", false},
        {"an administrator's password file", "mqtt.password", true},
    };
    // Each case installs into a root of its own, because the purge changes what the next one would
    // start from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir.path("root");
        // Shared by the installation and the purge, with the placeholder still in it: with_root()
        // has to be applied to each command built from it.
        const std::string dpkg =
            "dpkg --root=@ROOT@ --log=/dev/null --force-depends "
            "--force-script-chrootless " +
            std::string(geteuid() == 0 ? "" : "--force-not-root ");
        const Finished install =
            shell(with_root("mkdir -p @ROOT@/var/lib/dpkg/info @ROOT@/var/lib/dpkg/updates && "
                            "touch @ROOT@/var/lib/dpkg/status && " +
                                dpkg + "-i " + deb("kovrin-plugin") + " " + deb("kovrin-gw"),
                            root));
        ASSERT_EQ(install.status, 0) << install.out;
        const std::string own =
            *c.own_file ? "echo secret >@ROOT@/etc/kovrin/" + std::string(c.own_file) + " && " : "";
        // The runner is never started here, so its history is made by hand. The shipped
        // configuration is changed as well, to show that the purge takes it even after an edit.
        const Finished purge = shell(with_root(
            "mkdir -p @ROOT@/var/lib/kovrin && touch @ROOT@/var/lib/kovrin/history.db && " + own +
                "echo changed >>@ROOT@/etc/kovrin/gw.json && " + dpkg + "--purge kovrin-gw",
            root));
        ASSERT_EQ(purge.status, 0) << purge.out;
        EXPECT_FALSE(exists(root + "/etc/kovrin/gw.json"));
        EXPECT_FALSE(exists(root + "/var/lib/kovrin")) << "the history is purged";
        // The directory stays only when it holds the administrator's file; otherwise it has to go
        // along with the configuration.
        EXPECT_EQ(exists(root + "/etc/kovrin"), c.etc_kept);
        if (c.etc_kept) {
            EXPECT_TRUE(exists(root + "/etc/kovrin/" + c.own_file));
            EXPECT_NE(purge.out.find("kept, it holds files not of this package: " +
                                     std::string(c.own_file)),
                      std::string::npos)
                << purge.out;
        }
    }
}

// The runner's package held the simulator before kovrin-tools did:
// kovrin-tools installs beside such a kovrin-gw (made here from today's with
// the simulator put back in) and takes the simulator over.
TEST(UpgradedPackages, ToolsTakeTheSimulatorOverFromAnEarlierRunnerPackage) {
    TempDir dir;
    // -R unpacks the runner's package with its control files, so it can be built again, while -x
    // takes only the files of the tools. The work directory lies beside the root, not in it. dpkg
    // refuses to overwrite another package's file unless the new package declares that it replaces
    // it, and --force-overwrite is not given, so the second installation succeeds only through
    // that declaration.
    const Finished upgrade = shell(with_root(
        "mkdir -p @ROOT@/var/lib/dpkg/info @ROOT@/var/lib/dpkg/updates @ROOT@/../old && "
        "touch @ROOT@/var/lib/dpkg/status && "
        "dpkg-deb -R " +
            deb("kovrin-gw") +
            " @ROOT@/../old/gw && "
            "dpkg-deb -x " +
            deb("kovrin-tools") +
            " @ROOT@/../old/tools && "
            "cp @ROOT@/../old/tools/usr/bin/kovrin-sim @ROOT@/../old/gw/usr/bin/ && "
            "dpkg-deb --root-owner-group -b @ROOT@/../old/gw @ROOT@/../old/gw.deb >/dev/null && "
            "dpkg --root=@ROOT@ --log=/dev/null --force-depends --force-script-chrootless " +
            std::string(geteuid() == 0 ? "" : "--force-not-root ") +
            "-i @ROOT@/../old/gw.deb && "
            "dpkg --root=@ROOT@ --log=/dev/null --force-depends --force-script-chrootless " +
            std::string(geteuid() == 0 ? "" : "--force-not-root ") + "-i " + deb("kovrin-tools") +
            " && dpkg-query --root=@ROOT@ -S /usr/bin/kovrin-sim",
        dir.path("root")));
    EXPECT_EQ(upgrade.status, 0) << upgrade.out;
    // dpkg -S names the package that owns the path in the database, which shows that ownership
    // moved and not just that the file is there.
    EXPECT_NE(upgrade.out.find("kovrin-tools: /usr/bin/kovrin-sim"), std::string::npos)
        << upgrade.out;
}

// A target ./run does not build for stops it before it installs or builds
// anything (it once built the machine's own packages under that name).
TEST(RunScript, RefusesTargetsItDoesNotBuildFor) {
    struct Case {
        const char* name;
        const char* args;
        const char* says;
    };
    // The second case holds even where amd64 is this machine's architecture: the script knows that
    // build only as native. A target added to the script changes the list in the first message.
    const Case cases[] = {
        {"packages of an unknown target", "package --target sparc",
         "unknown target sparc (native, mipsel, arm64)"},
        {"the machine's own architecture by name", "package --target=amd64",
         "unknown target amd64"},
        {"tests of an unknown target", "test --target armhf", "unknown target armhf"},
        {"a command without cross builds", "bench --target arm64",
         "./run bench: runs natively only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished run = shell(std::string(KOVRIN_SOURCE_DIR) + "/run " + c.args, 20000);
        // Both are needed: the status shows that the script stopped, the message that it stopped
        // because of the target and not for some other failure.
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
}

// The gateways' packages, cross-built: each object of the target's class
// and machine, the plug-in as an integrator puts it in the gateway's image.
TEST(CrossPackages, HoldTheTargetsObjects) {
    int checked = 0;
    for (const CrossTarget& t : kCrossTargets) {
        // The plug-in's package stands for the whole target: without it the target is passed over,
        // but once it is there, a missing runner or tools package fails below.
        if (!exists(deb("kovrin-plugin", t.arch))) continue;
        SCOPED_TRACE(t.arch);
        ++checked;
        TempDir dir;
        const std::string root = dir.path("root");
        for (const char* package : {"kovrin-plugin", "kovrin-gw", "kovrin-tools"}) {
            // Unpacked without being installed, so no maintainer script runs. dpkg-deb -x prints
            // nothing on success, which leaves the Architecture field as the whole output, for
            // example "arm64" and a newline.
            const Finished unpack =
                shell("dpkg-deb -x " + deb(package, t.arch) + " " + root + " && dpkg-deb -f " +
                      deb(package, t.arch) + " Architecture");
            ASSERT_EQ(unpack.status, 0) << unpack.out;
            EXPECT_EQ(unpack.out, std::string(t.arch) + "\n") << package;
        }
        for (const char* object : {"/usr/lib/kovrin/kovrin.so", "/usr/lib/kovrin/libkovrin-host.so",
                                   "/usr/bin/kovrin-gw", "/usr/bin/kovrin-sim"}) {
            SCOPED_TRACE(object);
            const ElfImage elf = read_elf(root + object);
            // Holds for the programs as well as the libraries, since position-independent
            // executables are ET_DYN too; one linked at a fixed address would be ET_EXEC and fail.
            EXPECT_EQ(elf.type, ET_DYN);
            EXPECT_EQ(elf.elf_class, t.elf_class);
            EXPECT_EQ(elf.data, ELFDATA2LSB);
            EXPECT_EQ(elf.machine, t.machine);
            // Both 32-bit MIPS ABIs have the same class and machine, so the checks above cannot
            // tell them apart; only this flag does.
            if (t.machine == EM_MIPS) {
                EXPECT_EQ(elf.flags & EF_MIPS_ABI2, 0u);  // o32, not n32
            }
        }
        // The same two checks as on the installed native plug-in, here on the target's build,
        // whose symbols and note come from a different toolchain.
        const ElfImage plugin = read_elf(root + "/usr/lib/kovrin/kovrin.so");
        EXPECT_EQ(plugin.exported, std::vector<std::string>{"get_providers"});
        EXPECT_EQ(package_metadata(plugin), kPluginMetadata);
        EXPECT_TRUE(exists(root + "/usr/share/man/man1/kovrin-gw.1.gz"));
        EXPECT_TRUE(exists(root + "/usr/share/man/man1/kovrin-sim.1.gz"));
    }
    // Without any cross-built package the loop has checked nothing, so the test reports itself as
    // skipped rather than passed.
    if (checked == 0)
        GTEST_SKIP() << "no cross-built packages (./run package --target mipsel|arm64)";
}
