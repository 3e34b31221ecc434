#include "sim/pty_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovrin::sim {
namespace {
constexpr char kPtyDir[] = "/dev/pts/";

// The target of the link at `path`; empty when `path` is no link.
std::string target_of(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
}  // namespace

PtyLink::~PtyLink() { remove(); }

bool PtyLink::make(const std::string& path, const std::string& pty, std::string& why) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        const std::string target = target_of(path);
        if (!S_ISLNK(st.st_mode) || target.rfind(kPtyDir, 0) != 0) {
            why = path + " exists and is not a link to a pseudo-terminal: not replaced";
            return false;
        }
        // A terminal exists only while it is open: this one is in use.
        if (target != pty && access(target.c_str(), F_OK) == 0) {
            why = path + " leads to " + target +
                  ", a terminal in use (another simulator?): not replaced";
            return false;
        }
        // Left behind by a run that was killed: made afresh beside it, then
        // put in its place in one step.
        const std::string fresh = path + ".new" + std::to_string(getpid());
        ::unlink(fresh.c_str());
        if (symlink(pty.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
            why = path + ": " + std::strerror(errno);
            ::unlink(fresh.c_str());
            return false;
        }
    } else if (symlink(pty.c_str(), path.c_str()) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    pty_ = pty;
    return true;
}

void PtyLink::remove() {
    if (!path_.empty() && target_of(path_) == pty_) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace kovrin::sim
