// What the runner knows of the plug-in's own tables: the layout of the
// meter's record and the ids of its alarm signals. Declared here once, and
// held to the plug-in's types by a test; nothing else in the runner reads
// a record by offset or includes the plug-in's headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrin::gw {

namespace plugin_tables {

// How a record field is read: an unsigned or signed register word, the
// 32-bit device number, a two-register value (high word first) or the
// cycle's 7-byte local time stamp.
enum class FieldKind { U32, U16, S16, Pair, Stamp };

struct RecordField {
    const char* name;
    size_t offset;
    FieldKind kind;
};

constexpr size_t kRecordSize = 113;
constexpr int kRecordDataId = 5156;

extern const RecordField kRecordFields[];
extern const size_t kRecordFieldCount;

struct Signal {
    const char* id;
    const char* text;  // the plug-in's alarm text
    // In English, what the signal watches: by its place in the table (the
    // plug-in's texts of three "very low" line voltage signals say "low").
    const char* label;
    const char* unit;  // of the value the signal compares: "V" or "A"
};

extern const Signal kSignals[];
extern const size_t kSignalCount;

// The plug-in's text of a signal id; nullptr when it has no such signal.
const char* signal_text(const char* id);
// The English label of a signal id; nullptr when it has no such signal.
const char* signal_label(const char* id);
// The unit of the value a signal compares; nullptr when it has no such signal.
const char* signal_unit(const char* id);

}  // namespace plugin_tables

}  // namespace kovrin::gw
