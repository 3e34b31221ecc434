// The page's files, built into the program: the page itself and Chart.js
// (from the system's copy at build time), so that it works offline.
#pragma once

#include <cstddef>
#include <string>

namespace kovrin::gw {

struct Asset {
    const char* path;
    const char* type;
    const char* data;
    size_t size;
    bool immutable;  // may be cached by the browser
};

// The asset served at `path`; nullptr if none.
const Asset* find_asset(const std::string& path);

}  // namespace kovrin::gw
