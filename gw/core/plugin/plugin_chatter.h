// What the plug-in prints on std::cout as it works: "rvSize is N" every
// cycle, "SPModbus get error" on every failed exchange. A person needs
// these lines only when looking closely: they are taken off the stream,
// counted by text and, when asked for (-v, --trace), written to standard
// error at debug priority.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace kovrin::gw {

struct ChatterCount {
    std::string text;  // the line, or "other lines" beyond the texts kept apart
    uint64_t count = 0;
};

// A stream buffer that takes whole lines: each is counted and, while shown,
// handed to `show`. A line cut short at the end is kept for the next write.
class ChatterBuffer : public std::streambuf {
public:
    static constexpr size_t kTexts = 16;     // texts counted apart
    static constexpr size_t kLineMax = 512;  // longer lines are cut here

    explicit ChatterBuffer(std::function<void(const std::string&)> show);
    void set_shown(bool shown);
    bool shown() const;
    std::vector<ChatterCount> counts() const;
    // "12 lines (rvSize is 0: 10, SPModbus get error: 2)"; empty for none.
    std::string summary() const;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void take(char c);
    void line_done();

    std::function<void(const std::string&)> show_;
    mutable std::mutex mutex_;
    bool shown_ = false;
    std::string line_;
    std::vector<ChatterCount> counts_;
    uint64_t total_ = 0;
};

// Puts std::cout through one ChatterBuffer whose shown lines go to standard
// error (with the journal's debug prefix under systemd); once per process.
ChatterBuffer& route_plugin_chatter();

}  // namespace kovrin::gw
