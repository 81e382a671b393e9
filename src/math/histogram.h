#pragma once
// Direct radial histogram: plain mean of the unmasked values of each bin, with
// the axis spanning every pixel's radial value.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestoral {

// Unsigned saturating conversion of (v - origin) / bin_width, no clamp.
std::vector<std::uint64_t> bin_indices(std::span<const double> values, double origin, double bin_width);

struct HistogramOutput {
    std::vector<double> centres;
    std::vector<double> means;
    std::optional<std::vector<double>> errors;
};

// The pixels processed are those of `values`; radial, mask and variances must hold
// at least as many. n_bins 0 and an empty radial array are refused (ValueError).
HistogramOutput histogram1d(std::span<const double> radial, std::span<const double> values, std::uint64_t n_bins,
                            std::optional<std::span<const std::uint8_t>> mask);
HistogramOutput histogram1d_with_variance(std::span<const double> radial, std::span<const double> values,
                                          std::span<const double> variances, std::uint64_t n_bins,
                                          std::optional<std::span<const std::uint8_t>> mask);

}  // namespace kestoral
