// A retained payload kept compressed while it waits for the next connection:
// the discovery configs, some 50 KB a meter as text.
#pragma once

#include <string>

namespace kovrin::gw {

class PackedText {
public:
    PackedText() = default;
    // `pack`: kept compressed (zstd); else as it is.
    PackedText(std::string text, bool pack);
    std::string text() const;

private:
    std::string bytes_;
    bool packed_ = false;
};

}  // namespace kovrin::gw
