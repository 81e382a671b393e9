#pragma once
// Per-bin mean, Poisson error and weighted azimuthal spread of a 1-D table.
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>

#include "lut/integrate.h"

namespace kestoral {

struct LutEntrySample {
    std::uint64_t pixel;
    double coefficient;
    double datum;
    double value;   // datum / correction
    double weight;  // correction * coefficient
};

// The sample of entry e, or none when the pixel is masked or any value is not
// finite and positive where it must be.
std::optional<LutEntrySample> lut_entry_sample(const CsrLut& lut, const PixelInputs& in, std::uint64_t e);

// (mean, error, spread) of row b; (0, 0, NaN) when no entry yields a sample.
std::tuple<double, double, double> bin_mean_error_std(const CsrLut& lut, const PixelInputs& in, std::uint64_t b);

Integration1dOutput apply_lut1d_with_std(std::span<const double> data, const CsrLut& lut,
                                         std::optional<std::span<const std::uint8_t>> mask,
                                         std::span<const double> corrections,
                                         std::optional<std::span<const double>> variance);

// As apply_lut1d_with_std with the Poisson variance max(data, 0), read on the fly.
Integration1dOutput apply_lut1d_with_std_poisson(std::span<const double> data, const CsrLut& lut,
                                                 std::optional<std::span<const std::uint8_t>> mask,
                                                 std::span<const double> corrections);

}  // namespace kestoral
