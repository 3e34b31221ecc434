// Room on the history's filesystem held for its journal: a file beside the
// database, allocated while there is room to spare and given back when the
// disk is full, so that the journal and its index have what they need to
// open and to prune on a disk that another program filled.
#pragma once

#include <cstdint>
#include <string>

namespace kovrin::gw {

// The room kept free beside the database for its journal, and held in the
// reserve while the disk has more to spare.
constexpr int64_t kJournalRoom = 512 * 1024;

class RoomReserve {
public:
    explicit RoomReserve(std::string path) : path_(std::move(path)) {}
    // Holds `bytes` (what the file holds already counts); quietly less when
    // the filesystem cannot give them.
    void take(int64_t bytes) const;
    // Frees the room; true when some was held.
    bool give_back() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kovrin::gw
