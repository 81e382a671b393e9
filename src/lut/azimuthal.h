#pragma once
// Per-bin mean, Poisson error and weighted azimuthal spread of a 1-D table.
#include <cstdint>
#include <optional>
#include <span>

#include "lut/integrate.h"

namespace kestoral {

Integration1dOutput apply_lut1d_with_std(std::span<const double> data, const CsrLut& lut,
                                         std::optional<std::span<const std::uint8_t>> mask,
                                         std::span<const double> corrections,
                                         std::optional<std::span<const double>> variance);

// As apply_lut1d_with_std with the Poisson variance max(data, 0), read on the fly.
Integration1dOutput apply_lut1d_with_std_poisson(std::span<const double> data, const CsrLut& lut,
                                                 std::optional<std::span<const std::uint8_t>> mask,
                                                 std::span<const double> corrections);

}  // namespace kestoral
