#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame.h"

namespace kestoral {

// One byte per pixel, row-major; non-zero excludes the pixel.
struct Mask {
    std::vector<std::uint8_t> data;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// The rule of mask samples: anything that does not compare equal to zero
// excludes, so NaN and infinities exclude while +0 and -0 keep.
template <class T>
constexpr std::uint8_t excludes(T sample) noexcept {
    return sample != T(0) ? 1 : 0;
}

template <class T>
std::vector<std::uint8_t> mask_from_nonzero(std::span<const T> samples) {
    std::vector<std::uint8_t> bytes(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) bytes[i] = excludes(samples[i]);
    return bytes;
}

// Loads a mask from the first image of a TIFF file, bottom row first so that it
// lines up with frames loaded from the same detector. `mask` is replaced only on
// success. Images of width 0 and of more than one sample per pixel are refused.
[[nodiscard]] LoadError load_mask_tiff(const std::string& path, Mask& mask);

}  // namespace kestoral
