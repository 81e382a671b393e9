#pragma once
// Picks the kernel that matches the flags and the kind of image of one call.
#include "frame.h"
#include "image_view.h"
#include "integration_result.h"
#include "integration/integrator_state.h"
#include "lut/integrate.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestoral {

// The result of a 1-D kernel's output.
IntegrationResult result_of(Integration1dOutput&& output);

// `frame` is the loaded file for a path image, null for an array read in place.
IntegrationResult integrate1d_result(IntegratorState& state, const Frame* frame, ImageView image, std::uint64_t n_points,
                                     bool errors, bool azimuthal_std);

// integrate1d_result of every image, in order; images of one shape are
// integrated together (integrate1d_images). Throws whenever one of them would.
std::vector<IntegrationResult> integrate1d_results(IntegratorState& state, std::span<const ImageView> images,
                                                   std::uint64_t n_points, bool errors, bool azimuthal_std);

IntegrationResult integrate2d_result(IntegratorState& state, const Frame* frame, ImageView image, std::uint64_t n_radial,
                                     std::uint64_t n_azimuthal, bool errors,
                                     std::optional<std::pair<double, double>> azimuthal_range);

}  // namespace kestoral
