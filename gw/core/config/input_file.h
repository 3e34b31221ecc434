// The files the runner reads as it starts: the configuration, the plug-in,
// password and token files (credentials too) and the uplink's CA file. A
// FIFO would hold the open or the first read until a writer came, and a
// device or a folder is no such file: each is opened without blocking and
// taken only when it is a regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kovrin::gw {

class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // A regular file, open for reading.
    bool ok() const { return fd_ >= 0; }
    // Why not: "a FIFO, not a regular file", "No such file or directory", ...
    const std::string& why() const { return why_; }
    bool missing() const { return missing_; }
    mode_t mode() const { return mode_; }
    size_t size() const { return size_; }
    // At most `limit` bytes from where reading stands.
    std::string read(size_t limit);

private:
    int fd_ = -1;
    std::string why_;
    bool missing_ = false;
    mode_t mode_ = 0;
    size_t size_ = 0;
};

// InputFile(path).why(): empty when `path` is a regular file that opens.
std::string input_file_problem(const std::string& path);

}  // namespace kovrin::gw
