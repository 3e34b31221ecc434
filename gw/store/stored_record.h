// What goes into the history and what comes out of it.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

namespace kovrin::gw {

struct StoredRecord {
    int64_t row = 0;
    int device_id = 0;
    int64_t stored_unix = 0;  // seconds since 1970 UTC
    std::vector<unsigned char> bytes;
    int64_t seq = 0;              // per meter, from 1, in storage order
    int64_t stored_ms = 0;        // Unix time in milliseconds
    std::vector<double> numbers;  // the report's values when stored with it; else empty
    // Where the stored time lies against the row's place on the time axis
    // (its id): behind (a clock set back), ahead (a clock not trusted), on.
    enum Clock { On, Behind, Ahead };
    Clock clock = On;
};

// A record to store, with its report's values when they are known.
struct NewRecord {
    int device_id = 0;
    std::vector<unsigned char> bytes;
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
    std::vector<double> numbers;  // in the order of report_value_rows()
    // false: the clock is not trusted (clock_watch.h); the row is kept with
    // its time but does not carry the time axis (its id) forward.
    bool on_axis = true;
};

// What a batch did: each meter's newest sequence number now committed, and
// what had to go to make room on a full disk.
struct StoredBatch {
    std::map<int, int64_t> newest;
    int64_t pruned = 0;              // oldest records removed for room
    int64_t pruned_undelivered = 0;  // of those, ones an uplink had not delivered
};

// Which records to read: one meter or all, a time range, the newest N.
struct HistoryQuery {
    int device_id = -1;              // < 0: every meter
    int64_t since_unix = INT64_MIN;  // stored at or after
    int64_t until_unix = INT64_MAX;  // stored at or before
    int64_t last = 0;                // > 0: only the newest this many (still oldest first)
};

}  // namespace kovrin::gw
