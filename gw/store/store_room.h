// Room for the history: how far the database may grow beside its journal,
// what a full disk removes, and pruning by age, the one way records leave
// the store by time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "gw/store/room_reserve.h"
#include "gw/store/store_file.h"
#include "gw/store/stored_record.h"

namespace kovrin::gw {

// The bound of a history at `path`: `max_mb` MiB, or when 0, 256 MiB or a
// quarter of its filesystem when that is smaller.
int64_t history_max_bytes(const std::string& path, int max_mb);

class StoreRoom {
public:
    // Bounds the database by the free room of its folder's filesystem.
    explicit StoreRoom(StoreFile& file);

    // Where the free room is read from (statvfs of the folder unless set).
    void set_free_space(std::function<int64_t()> probe);
    // The most the database may take (0: no bound but the disk's).
    void set_max_bytes(int64_t bytes);
    // The database may take what is free but the journal's room, and no
    // more than its bound.
    void bound_size();
    // Near its bound, the database makes room ahead: the oldest delivered
    // records go, then the oldest minute rows, the quarter rows last.
    void keep_within_bound();
    // One step of making room for a batch of `batch` records that met a
    // full disk; each attempt removes more (see record_writer.h).
    void make_room(int attempt, size_t batch, StoredBatch& out);
    // Removes the records stored before `cutoff`, or with an id below
    // `below` when that is lower; returns how many.
    int64_t prune(std::chrono::system_clock::time_point cutoff, int64_t below = INT64_MAX);
    // Rows stored before `cutoff` that an uplink has not had acknowledged.
    int64_t undelivered_before(std::chrono::system_clock::time_point cutoff) const;

private:
    void fold_journal();
    int64_t remove_delivered(int64_t count);
    int64_t remove_oldest(Tier tier);
    int64_t used_pages() const;

    StoreFile& file_;
    std::function<int64_t()> free_space_;
    RoomReserve reserve_;
    int64_t max_bytes_ = 0;
};

}  // namespace kovrin::gw
