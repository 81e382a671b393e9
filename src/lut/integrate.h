#pragma once
// Per-bin application of a pixel-to-bin table: weighted sums in entry order,
// each bin summed whole by one task, so results depend only on the table and
// the inputs.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lut/csr_lut.h"

namespace kestoral {

struct Integration1dOutput {
    std::vector<double> radial;
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
    std::optional<std::vector<double>> azimuthal_std;
};

struct Integration2dOutput {
    std::vector<double> intensity;  // flat, radial + n_radial * azimuthal
    std::optional<std::vector<double>> errors;
};

// One detector's per-bin sums for the multi-detector merge.
struct RawSums1d {
    std::vector<double> radial;
    std::vector<double> signal;         // sum of c * data
    std::vector<double> normalization;  // sum of c * corrections
    std::optional<std::vector<double>> variance;  // sum of (c * c) * variance
    std::vector<double> merge_scale;              // the table's merge_scales
};

// Per-pixel inputs, borrowed for one call. An absent mask excludes nothing.
// Every array must hold at least lut.n_pixels values (checked, internal fault).
struct PixelInputs {
    std::span<const double> data;
    std::span<const double> corrections;
    std::optional<std::span<const std::uint8_t>> mask;
    std::optional<std::span<const double>> variance;
};

// Bin centres (i + 0.5) * bin_width + origin of a 1-D table.
std::vector<double> bin_centres(const CsrLut& lut);

// Refuses inputs shorter than the table's image and malformed tables.
void check_lut_inputs(const CsrLut& lut, const PixelInputs& in);

// sqrt(max(v, 0)) where a NaN v counts as 0.
double error_from_variance(double v);

Integration1dOutput apply_lut1d(std::span<const double> data, const CsrLut& lut,
                                std::optional<std::span<const std::uint8_t>> mask,
                                std::span<const double> corrections);
Integration1dOutput apply_lut1d_with_variance(std::span<const double> data, std::span<const double> variance,
                                              const CsrLut& lut, std::optional<std::span<const std::uint8_t>> mask,
                                              std::span<const double> corrections);
Integration2dOutput apply_lut2d(std::span<const double> data, const CsrLut& lut,
                                std::optional<std::span<const std::uint8_t>> mask,
                                std::span<const double> corrections);
RawSums1d apply_lut1d_raw(std::span<const double> data, const CsrLut& lut,
                          std::optional<std::span<const std::uint8_t>> mask, std::span<const double> corrections);
RawSums1d apply_lut1d_raw_with_variance(std::span<const double> data, std::span<const double> variance,
                                        const CsrLut& lut, std::optional<std::span<const std::uint8_t>> mask,
                                        std::span<const double> corrections);

// The with-variance flavour for the Poisson variance max(data, 0), read from the
// data on the fly: the same bits as passing that array, without building it.
Integration1dOutput apply_lut1d_poisson(std::span<const double> data, const CsrLut& lut,
                                        std::optional<std::span<const std::uint8_t>> mask,
                                        std::span<const double> corrections);

// Per-bin sums of c * corrections over the unmasked entries, each in entry order:
// the normalisations, which depend only on the table, the corrections and the mask.
std::vector<double> lut_normalizations(const CsrLut& lut, std::optional<std::span<const std::uint8_t>> mask,
                                       std::span<const double> corrections);

// The plain and Poisson appliers, 1-D, raw and 2-D, with the normalisations
// given, as lut_normalizations returned them for the same table, corrections and
// mask: the corrections are not read and the bits are the same.
Integration1dOutput apply_lut1d_normalized(std::span<const double> data, const CsrLut& lut,
                                           std::optional<std::span<const std::uint8_t>> mask,
                                           std::span<const double> norms);
Integration1dOutput apply_lut1d_poisson_normalized(std::span<const double> data, const CsrLut& lut,
                                                   std::optional<std::span<const std::uint8_t>> mask,
                                                   std::span<const double> norms);
// apply_lut1d_normalized (apply_lut1d_poisson_normalized with `poisson`) for
// several images of the table's size, each result bit for bit what it gives for
// that image alone; the table is read once for every two images.
std::vector<Integration1dOutput> apply_lut1d_normalized_frames(std::span<const std::span<const double>> data,
                                                               const CsrLut& lut,
                                                               std::optional<std::span<const std::uint8_t>> mask,
                                                               std::span<const double> norms, bool poisson);
RawSums1d apply_lut1d_raw_normalized(std::span<const double> data, const CsrLut& lut,
                                     std::optional<std::span<const std::uint8_t>> mask,
                                     std::span<const double> norms);
RawSums1d apply_lut1d_raw_poisson_normalized(std::span<const double> data, const CsrLut& lut,
                                             std::optional<std::span<const std::uint8_t>> mask,
                                             std::span<const double> norms);
Integration2dOutput apply_lut2d_normalized(std::span<const double> data, const CsrLut& lut,
                                           std::optional<std::span<const std::uint8_t>> mask,
                                           std::span<const double> norms);
Integration2dOutput apply_lut2d_poisson_normalized(std::span<const double> data, const CsrLut& lut,
                                                   std::optional<std::span<const std::uint8_t>> mask,
                                                   std::span<const double> norms);

}  // namespace kestoral
