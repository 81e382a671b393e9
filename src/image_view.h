#pragma once
// A borrowed, read-only row-major image: NumPy buffers and Frames both reach the
// kernels through this without a copy.
#include <cstdint>
#include <span>

namespace kestoral {

struct ImageView {
    std::span<const double> data;  // expected rows * cols values, row-major
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

}  // namespace kestoral
