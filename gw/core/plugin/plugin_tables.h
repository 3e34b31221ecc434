// What the runner knows of the plug-in's own tables: the layout of the
// meter's record, its control codes and the ids of its alarm signals.
// Declared here once, and held to the plug-in's types and behaviour by
// tests; nothing else in the runner reads a record by offset, names a
// control code by number or includes the plug-in's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class SMDSPDevice;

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

// The holding-register reads of one cycle, in the order the device makes
// them: the first register and how many.
struct CycleRead {
    int first;
    int count;
};
extern const CycleRead kCycleReads[];
extern const size_t kCycleReadCount;

// The device a record names (its first four bytes, little-endian);
// nothing when the record is shorter.
std::optional<uint32_t> record_device_id(const std::vector<unsigned char>& record);

// The plug-in's control codes (DeviceIoControl). Any code without a
// meaning of its own answers the last write's outcome.
enum ControlCode : int {
    kWriteOne = 206,       // one register: the register, then its value
    kWriteMany = 210,      // registers: the first register, then the values
    kSignalQuery = 310,    // a signal query (JSON text)
    kOpenPort = 320,       // opens the port again
    kReportText = 801,     // the value report as text
    kReportAddress = 803,  // the report's address
    kWriteOutcome = 0,     // the last write's outcome
};

// The body sizes a write code takes: a register (or first register) and
// values, up to what one Modbus request carries.
struct WriteShape {
    int code;
    size_t min_bytes;
    size_t max_bytes;
    const char* takes;
};
// The shape of a write code; nullptr for a code that does not write.
const WriteShape* write_shape(int code);

// Registers written from `first` on. `several` asks for the request that
// writes several registers even for one value.
struct RegisterWrite {
    int first = 0;
    std::vector<uint16_t> values;
    bool several = false;
};
// The write a body of a write code asks for (16-bit words in the host's
// order, an odd last byte left out, as the plug-in reads it); nothing when
// `code` does not write or the body's size does not fit it.
std::optional<RegisterWrite> decode_write(int code, const std::vector<unsigned char>& body);
// The code and body that carry out `w`; `w.values` is not empty.
int write_code(const RegisterWrite& w);
std::vector<unsigned char> write_body(const RegisterWrite& w);

// The device's value report (kReportText), its buffer grown to the size
// the device asks for; nothing when the device refuses.
std::optional<std::string> report_text(SMDSPDevice& dev);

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
