/*
 * Cuts what is written to a stream into lines, counts them by text and passes them on while shown.
 * Characters come in through overflow or xsputn, which take the mutex and feed take; each newline
 * then runs line_done. The buffer sets up no put area, so no character bypasses these two.
 */
#include "gw/core/plugin/plugin_chatter.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "gw/core/process/service_notify.h"

namespace kovrin::gw {

ChatterBuffer::ChatterBuffer(std::function<void(const std::string&)> show)
    : show_(std::move(show)) {}

void ChatterBuffer::set_shown(bool shown) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_ = shown;
}

bool ChatterBuffer::shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

std::vector<ChatterCount> ChatterBuffer::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::string ChatterBuffer::summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (total_ == 0) return {};
    std::string parts;
    for (const ChatterCount& c : counts_)
        parts += (parts.empty() ? "" : ", ") + c.text + ": " + std::to_string(c.count);
    return std::to_string(total_) + (total_ == 1 ? " line (" : " lines (") + parts + ")";
}

ChatterBuffer::int_type ChatterBuffer::overflow(int_type c) {
    // End of file stands for no character; returning it would tell the stream that the write
    // failed.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    take(traits_type::to_char_type(c));
    return c;
}

std::streamsize ChatterBuffer::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::streamsize i = 0; i < n; ++i) take(s[i]);
    return n;
}

// Called with the mutex held. What exceeds kLineMax is dropped up to the newline, so lines that
// differ only after 512 characters count as one text.
void ChatterBuffer::take(char c) {
    if (c == '\n') {
        line_done();
    } else if (line_.size() < kLineMax) {
        line_ += c;
    }
}

// Runs under the caller's lock, so show_ must not write to this buffer or ask it for counts: the
// mutex is not recursive.
void ChatterBuffer::line_done() {
    static const std::string kOther = "other lines";
    const auto named = [this](const std::string& text) {
        return std::find_if(counts_.begin(), counts_.end(),
                            [&](const ChatterCount& c) { return c.text == text; });
    };
    ++total_;
    auto it = named(line_);
    // The first 16 texts get entries of their own. The next new text adds "other lines" as a 17th,
    // and later new ones are counted there.
    if (it == counts_.end() && counts_.size() >= kTexts) it = named(kOther);
    if (it == counts_.end())
        it = counts_.insert(it, {counts_.size() >= kTexts ? kOther : line_, 0});
    ++it->count;
    if (shown_ && show_) show_(line_);
    line_.clear();
}

ChatterBuffer& route_plugin_chatter() {
    static ChatterBuffer* buffer = [] {
        // Not deleted, because std::cout keeps the pointer until the process ends.
        auto* b = new ChatterBuffer([](const std::string& line) {
            log_line(stderr, LogPriority::Debug, line);
            std::fflush(stderr);
        });
        // Sends pending text to the old buffer before the switch.
        std::cout.flush();
        std::cout.rdbuf(b);
        return b;
    }();
    return *buffer;
}

}  // namespace kovrin::gw
