// Everything the runner tells its user: one JSON object per line with
// --json, readable lines otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

struct ModbusCounters;

class EventLog {
public:
    EventLog(FILE* out, bool json) : out_(out), json_(json) {}

    bool json() const { return json_; }
    // Readable lines are left out (JSON events are always written).
    void set_quiet(bool quiet) { quiet_ = quiet; }

    void record(int device, int data_id, const unsigned char* data, unsigned length);
    void history(int device, const unsigned char* data, unsigned length);
    void threshold(int device, int level, const std::string& signal_id, const std::string& text,
                   const std::string& value, bool active);
    void alarm(int device, const std::string& signal_id, const std::string& text,
               const std::string& value, bool raised);
    void report(int device, const std::string& text);
    void error(int device, const std::string& message);
    void status(int device, const std::string& status);
    void loaded(int device, const unsigned char* data, unsigned length);
    void counters(int device, uint64_t cycles, const ModbusCounters& c);
    // A line for the reader only; not written with --json.
    void note(const std::string& text);

private:
    void emit(const std::string& json_text, const std::string& readable);

    FILE* out_;
    bool json_;
    bool quiet_ = false;
    std::mutex mutex_;
};

// A readable form of a Get_Value status text.
std::string status_meaning(const std::string& status);
