/*
 * Holds a string either as it is or as one zstd frame; the constructor settles which, and
 * `packed_` tells text() whether to decompress.
 */
#include "gw/outputs/mqtt/packed_text.h"

#include <zstd.h>

namespace kovrin::gw {

namespace {
constexpr int kLevel = 3;
}

PackedText::PackedText(std::string text, bool pack) {
    if (!pack || text.empty()) {
        bytes_ = std::move(text);
        return;
    }
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), kLevel);
    // Text that would not shrink is kept as it is, so packing never costs memory for the bytes
    // held.
    if (ZSTD_isError(n) || n >= text.size()) {
        bytes_ = std::move(text);
        return;
    }
    out.resize(n);
    out.shrink_to_fit();
    bytes_ = std::move(out);
    packed_ = true;
}

std::string PackedText::text() const {
    if (!packed_) return bytes_;
    // The frame's header gives the original size, so the output is allocated once; a frame that
    // cannot be read yields an empty string.
    const unsigned long long size = ZSTD_getFrameContentSize(bytes_.data(), bytes_.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return {};
    std::string out(static_cast<size_t>(size), '\0');
    const size_t n = ZSTD_decompress(out.data(), out.size(), bytes_.data(), bytes_.size());
    if (ZSTD_isError(n)) return {};
    out.resize(n);
    return out;
}

}  // namespace kovrin::gw
