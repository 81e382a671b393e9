#pragma once
// Picks the kernel that matches the flags of one integration call.
#include "image_view.h"
#include "integration_result.h"
#include "integrator_state.h"

#include <optional>
#include <utility>

namespace kestoral::python {

IntegrationResult integrate1d_result(const IntegratorState& state, ImageView image, std::uint64_t n_points, bool errors,
                                     bool azimuthal_std);

IntegrationResult integrate2d_result(const IntegratorState& state, ImageView image, std::uint64_t n_radial,
                                     std::uint64_t n_azimuthal, bool errors,
                                     std::optional<std::pair<double, double>> azimuthal_range);

}  // namespace kestoral::python
