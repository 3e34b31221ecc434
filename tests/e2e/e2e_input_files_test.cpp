// The files `check` and `run` read as they start, when they are no regular
// files: each is refused at once with a message naming it. A FIFO used to
// hold both (or, as the CA file, the uplink without a word).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"

namespace {
// The one file of its role in a configuration that is otherwise usable.
enum class Role { Config, Plugin, Password, Ca };

struct RoleCase {
    const char* name;
    Role role;
};
const RoleCase kRoles[] = {{"configuration", Role::Config},
                           {"plug-in", Role::Plugin},
                           {"mqtt password file", Role::Password},
                           {"mqtt CA file", Role::Ca}};

std::string config_with(Role role, const std::string& file) {
    const std::string meter = R"("meters":[{"device_id":1,"port":"/dev/ttyS9"}])";
    switch (role) {
        case Role::Plugin:
            return R"({"plugin":")" + file + "\"," + meter + "}";
        case Role::Password:
            return R"({"mqtt":{"url":"mqtt://127.0.0.1:1","username":"u","password_file":")" +
                   file + "\"}," + meter + "}";
        case Role::Ca:
            return R"({"mqtt":{"url":"mqtts://127.0.0.1:1","ca_file":")" + file + "\"}," + meter +
                   "}";
        default:
            return "{" + meter + "}";
    }
}

// A file that is not there to be read, made in `dir`; its path.
struct Unfit {
    const char* name;
    std::string (*make)(const TempDir& dir);
    const char* says;
};

std::string fifo(const TempDir& dir) {
    const std::string path = dir.path("fifo");
    if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    return path;
}
std::string folder(const TempDir& dir) {
    const std::string path = dir.path("folder");
    mkdir(path.c_str(), 0700);
    return path;
}
std::string device(const TempDir&) { return "/dev/null"; }
std::string missing(const TempDir& dir) { return dir.path("missing"); }
std::string unreadable(const TempDir& dir) {
    const std::string path = dir.write("unreadable", "{}\n");
    chmod(path.c_str(), 0);
    return path;
}

const Unfit kUnfit[] = {
    {"a FIFO", fifo, "a FIFO, not a regular file"},
    {"a folder", folder, "a folder, not a regular file"},
    {"a character device", device, "a character device, not a regular file"},
    {"missing", missing, "No such file or directory"},
    // Root reads a file of mode 0: this case runs only for another user.
    {"unreadable", unreadable, "Permission denied"},
};
}  // namespace

TEST(InputFiles, NoRegularFileIsRefusedByCheckAndRunWithItsName) {
    for (const RoleCase& role : kRoles)
        for (const Unfit& unfit : kUnfit) {
            if (unfit.make == unreadable && geteuid() == 0) continue;
            for (const char* command : {"check", "run --cycles 1"}) {
                SCOPED_TRACE(std::string(role.name) + " " + unfit.name + ", " + command);
                TempDir tmp;
                const std::string file = unfit.make(tmp);
                const std::string config = role.role == Role::Config
                                               ? file
                                               : tmp.write("gw.json", config_with(role.role, file));
                const Finished f = run_program({"/bin/sh", "-c",
                                                std::string("exec $KOVRIN_EXEC_WRAPPER \"$0\" ") +
                                                    command + " --config \"$1\" 2>&1",
                                                gw_path(), config},
                                               10000);
                EXPECT_EQ(f.status, 1) << "-1: it hung\n" << f.out;
                EXPECT_NE(f.out.find(file + ": " + unfit.says), std::string::npos) << f.out;
            }
        }
}
