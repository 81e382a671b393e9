#pragma once
// Supersampled tables: every pixel is replaced by n_ss × n_ss sample points, each
// sample lands in one bin by the clamped counting rule, and a pixel's coefficient
// in a bin is its share of that bin's samples. Also the detector's own radial
// range, taken from the pixel centres and points just inside the outline.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry.h"
#include "lut/bin_axis.h"
#include "lut/csr_lut.h"
#include "radial_unit.h"

namespace kestoral {

// Sample points of one image row: sub-row e, then sub-column k across the row.
struct SampleRow {
    std::vector<double> x1;
    std::vector<double> x2;
    std::vector<std::uint64_t> pixel;
};

// x1 = (e + 0.5) / n_ss + row, x2 = (k + 0.5) / n_ss, pixel = row × n2 + k / n_ss.
SampleRow subpixel_samples_row(std::uint64_t row, std::uint64_t n2, std::uint64_t n_ss);

// c points per pixel side just inside the outline: down the first and the last
// column, then along the first and the last row (2c(n1 + n2) − 2 points).
PlanePoints border_samples(std::uint64_t n1, std::uint64_t n2, std::uint64_t c);

// The radial axis of the pixel centres together with the border samples.
BinAxis auto_radial_range(const DetectorGeometry& geometry, std::span<const double> radial,
                                 std::uint64_t n_bins, std::uint64_t n_ss, RadialUnit unit);

// radial_range is the user's (lo, hi), or none for the detector's own range.
CsrLut build_supersampled_lut1d(const DetectorGeometry& geometry, std::span<const double> radial,
                                std::optional<std::pair<double, double>> radial_range, std::uint64_t n_bins,
                                std::uint64_t n_ss, RadialUnit unit);

// pair is (azimuthal_first, azimuthal_step); a step not greater than 0 is the
// ValueError "azimuthal_step must be positive".
CsrLut build_supersampled_lut2d(const DetectorGeometry& geometry, std::span<const double> radial,
                                std::span<const double> chi, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                std::uint64_t n_ss, std::optional<std::pair<double, double>> pair, RadialUnit unit);

}  // namespace kestoral
