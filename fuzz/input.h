// Reads a fuzzer's input from the front: fixed-width little-endian numbers
// and byte runs; zeros once the input is used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    bool empty() const { return left_ == 0; }
    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(take(4))); }
    float f32() {
        const uint32_t bits = static_cast<uint32_t>(take(4));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // One of n choices.
    unsigned pick(unsigned n) { return u8() % n; }
    // Up to n bytes, fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t n) {
        if (n > left_) n = left_;
        std::vector<uint8_t> out(data_, data_ + n);
        data_ += n;
        left_ -= n;
        return out;
    }

private:
    uint64_t take(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n && left_ > 0; ++i, --left_) v |= uint64_t(*data_++) << (8 * i);
        return v;
    }

    const uint8_t* data_;
    size_t left_;
};
