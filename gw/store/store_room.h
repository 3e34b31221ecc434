// Room for the history: how far the database may grow beside its journal,
// what a full disk removes, and pruning by age, the one way records leave
// the store by time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "gw/store/room_reserve.h"
#include "gw/store/store_file.h"
#include "gw/store/stored_record.h"

namespace kovrin::gw {

class StoreRoom {
public:
    // Bounds the database by the free room of its folder's filesystem.
    explicit StoreRoom(StoreFile& file);

    // Where the free room is read from (statvfs of the folder unless set).
    void set_free_space(std::function<int64_t()> probe);
    // The database may take what is free but the journal's room.
    void bound_size();
    // One step of making room for a batch of `batch` records that met a
    // full disk; each attempt removes more (see record_writer.h).
    void make_room(int attempt, size_t batch, StoredBatch& out);
    // Removes the records stored before `cutoff`; returns how many.
    int64_t prune(std::chrono::system_clock::time_point cutoff);
    // Rows stored before `cutoff` that an uplink has not had acknowledged.
    int64_t undelivered_before(std::chrono::system_clock::time_point cutoff) const;

private:
    void fold_journal();

    StoreFile& file_;
    std::function<int64_t()> free_space_;
    RoomReserve reserve_;
};

}  // namespace kovrin::gw
