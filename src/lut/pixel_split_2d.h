#pragma once
// The 2-D pixel-splitting table: every pixel footprint in the (radial, χ) plane is
// cut by a grid of radial × azimuthal bins, and each piece goes with its area to
// the flat bin radial + n_radial × azimuthal. The azimuthal axis is periodic.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "geometry.h"
#include "lut/csr_lut.h"
#include "radial_unit.h"

namespace kestoral {

// No pixel spans more than 2π in χ; an azimuthal axis fine enough that one pixel
// could cover more bins than this is refused rather than clipped bin by bin.
inline constexpr std::uint64_t kMaxAzimuthalBinsPerPixel = std::uint64_t{1} << 24;

// `radial` and `chi` are the pixel-centre maps of geometry's shape; `pair` is
// (azimuthal_first, azimuthal_step). Zero counts and too fine an azimuthal axis
// are ValueErrors, and so is a step not greater than 0
// ("azimuthal_step must be positive").
//
// Each bin holds the same entries in every build; they are put in increasing
// pixel order (ties by coefficient bits) before normalisation, so the table is
// bit-identical whatever the number of threads.
CsrLut build_pixel_split_lut2d(const DetectorGeometry& geometry, std::span<const double> radial,
                               std::span<const double> chi, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                               std::optional<std::pair<double, double>> pair, RadialUnit unit);

}  // namespace kestoral
