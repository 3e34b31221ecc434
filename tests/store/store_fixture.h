// A scratch folder for history files, and what the tests build in it.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gw/core/events/event.h"

using namespace kovrin::gw;

// A folder of its own for each object, removed with all it holds at the end of the scope. Stores
// declared after it are destroyed first, so their files are closed by then.
class ScratchDir {
public:
    ScratchDir() {
        // A string of its own because mkdtemp writes the unique name over the six X characters in
        // place.
        std::string p = (std::filesystem::temp_directory_path() / "kovrin-store-XXXXXX").string();
        dir_ = mkdtemp(p.data());
    }
    ~ScratchDir() { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Runs SQL on a connection of its own; an empty string when it worked.
inline std::string run_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string why;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) why = "cannot open";
    char* err = nullptr;
    // Runs several statements separated by semicolons and stops at the first that fails, so those
    // before it may have taken effect.
    if (why.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        why = err ? err : "failed";
    // Freed only after its text was copied; SQLite accepts null here, as when nothing failed.
    sqlite3_free(err);
    sqlite3_close(db);
    return why;
}

// The first integer the query returns (-1 when none).
inline int64_t sql_number(const std::string& path, const std::string& sql) {
    // A failed open or a query that does not prepare also gives -1, so a test comparing the number
    // sees these as a wrong value.
    sqlite3* db = nullptr;
    int64_t out = -1;
    // Read-only, so a mistyped path is an error and not a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            out = sqlite3_column_int64(s, 0);
        // Before the close, which SQLite refuses while a statement is still open.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

inline Event history_event(int device, unsigned char tag,
                           std::chrono::system_clock::time_point at) {
    // The tag is the first of three bytes, so a test can tell its events apart.
    Event e(device, HistoryBody{{tag, 0x10, 0x20}});
    e.ts = at;
    return e;
}

inline Event values_event(int device, std::vector<double> numbers) {
    return Event(device, ValuesBody{{std::move(numbers), {}}});
}

// Every event the bus carries.
struct Recorder : Output {
    // Batches are appended in the order they come, and both lookups below keep that order.
    void write(const std::vector<Event>& batch) override {
        events.insert(events.end(), batch.begin(), batch.end());
    }
    std::vector<Event> of(EventKind kind) const {
        std::vector<Event> out;
        for (const auto& e : events)
            if (e.kind() == kind) out.push_back(e);
        return out;
    }
    template <class Body>
    std::vector<Body> bodies() const {
        // Copies the bodies of the asked type and passes over events that carry another.
        std::vector<Body> out;
        for (const auto& e : events)
            if (const Body* b = e.as<Body>()) out.push_back(*b);
        return out;
    }
    std::vector<Event> events;
};
