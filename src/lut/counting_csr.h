#pragma once
// Counting tables (every pixel in exactly one bin, coefficient 1) and the bin
// index rules shared by the binning code.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lut/bin_axis.h"
#include "lut/csr_lut.h"

namespace kestoral {

// The bin of a value that the table leaves out.
inline constexpr std::uint64_t kNoBin = ~std::uint64_t{0};

// Whether v lies in the closed range [lo, hi] (never for NaN).
inline bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// The clamped bin of every value, in input order.
std::vector<std::uint64_t> clamped_bin_indices(std::span<const double> values, const BinAxis& axis);

// Counting sort of pixel p into row bins[p]: entries of each row in increasing
// pixel order. Every bin must be below n_rows or be kNoBin (left out).
CsrLut counting_csr_from_bins(std::span<const std::uint64_t> bins, std::uint64_t n_rows);

CsrLut build_counting_csr(std::span<const double> radial, std::uint64_t n_bins);
// Values outside [lo, hi] or NaN are left out; hi itself is in the last bin.
CsrLut build_counting_csr_in_range(std::span<const double> radial, double lo, double hi, std::uint64_t n_bins);

// Flat 2-D bin r + n_radial * a of every pixel, in pixel order: r clamped, a
// wrapped (`pair_axis`: the floor's remainder; else truncation's).
std::vector<std::uint64_t> flat_bin_index_2d(std::span<const double> radial, std::span<const double> chi,
                                             const BinAxis& radial_axis, const BinAxis& azimuthal_axis,
                                             bool pair_axis);

// `pair` is (azimuthal_first, azimuthal_step); a step not greater than 0 is
// refused with the ValueError "azimuthal_step must be positive".
CsrLut build_counting_csr_2d(std::span<const double> radial, std::span<const double> chi, std::uint64_t n_radial,
                             std::uint64_t n_azimuthal, std::optional<std::pair<double, double>> pair);

}  // namespace kestoral
