// A 4 MiB tmpfs (mounting needs root) holding a history that keeps no room
// for its journal, filled to the last byte by another program's file.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "gw/store/history_store.h"

class FullDiskHistory {
public:
    // `records`: rows of meter 1 stored before the disk fills.
    FullDiskHistory(const std::string& mount_point, int records) : mnt_(mount_point) {
        std::filesystem::create_directory(mnt_);
        if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=4m") != 0) {
            why_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
        {
            kovrin::gw::HistoryStore h(db());
            const unsigned char rec[3] = {1, 2, 3};
            for (int i = 0; i < records; ++i) h.add(1, rec, sizeof rec);
        }
        std::filesystem::remove(db() + "-room");
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT, 0600);
        static const char block[4096] = {};
        for (size_t n : {sizeof block, size_t{1}})
            while (::write(fd, block, n) > 0) {
            }
        ::close(fd);
    }
    ~FullDiskHistory() {
        if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
    }
    FullDiskHistory(const FullDiskHistory&) = delete;
    FullDiskHistory& operator=(const FullDiskHistory&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    std::string db() const { return mnt_ + "/h.db"; }
    void make_room() const { std::filesystem::remove(filler()); }

private:
    std::string filler() const { return mnt_ + "/filler"; }
    std::string mnt_, why_;
    bool mounted_ = false;
};
