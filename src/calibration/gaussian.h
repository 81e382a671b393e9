#pragma once
// The Gaussian weights and mirrored edges of the peak picker's image blur and the
// ring finder's histogram smoothing, one definition for both.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kestoral::calibration {

// Mirror about the edge sample without repeating it: -1 reads 1, n reads n - 2;
// what still falls outside is clamped.
inline std::uint64_t mirror_index(std::int64_t p, std::uint64_t n) {
    std::int64_t q = p < 0 ? -p : p;
    const auto size = static_cast<std::int64_t>(n);
    if (q >= size) q = 2 * size - 2 - q;
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(q, 0, size - 1));
}

// The 2r + 1 weights exp(-(k - r)² / (2σ²)), divided by their sum taken in k order.
std::vector<double> gaussian_weights(double sigma, std::uint64_t radius);

// in convolved with the weights (2r + 1 taps), each output summed in tap order from 0.
std::vector<double> smooth_mirrored(std::span<const double> in, std::span<const double> weights);

}  // namespace kestoral::calibration
