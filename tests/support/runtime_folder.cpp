// Each test process gets a runtime folder of its own ($RUNTIME_DIRECTORY,
// as systemd gives a service one), so that the default control sockets of
// runners started by tests running side by side never meet.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {
struct OwnRuntimeFolder {
    OwnRuntimeFolder() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/kovrin-run-XXXXXX";
        if (!mkdtemp(tmpl.data())) return;
        dir = tmpl;
        setenv("RUNTIME_DIRECTORY", dir.c_str(), 1);
    }
    ~OwnRuntimeFolder() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
} own_runtime_folder;
}  // namespace
