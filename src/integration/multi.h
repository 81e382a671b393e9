#pragma once
// One set of frames from several detectors merged into one 1-D pattern: raw sums
// per detector, added bin by bin, divided once at the end.
#include "image_view.h"
#include "integration/integrator_state.h"
#include "lut/integrate.h"

#include <memory>
#include <span>
#include <vector>

namespace kestoral {

using IntegratorStates = std::vector<std::shared_ptr<IntegratorState>>;

// Frames: every image of the set was loaded from a file; slices otherwise.
Integration1dOutput multi_integrate1d(const IntegratorStates& integrators, std::span<const ImageView> frames,
                                      std::uint64_t n_bins);
Integration1dOutput multi_integrate1d_from_slices(const IntegratorStates& integrators, std::span<const ImageView> slices,
                                                  std::uint64_t n_bins);
Integration1dOutput multi_integrate1d_with_variance(const IntegratorStates& integrators, std::span<const ImageView> frames,
                                                    std::uint64_t n_bins);
Integration1dOutput multi_integrate1d_with_variance_from_slices(const IntegratorStates& integrators,
                                                                std::span<const ImageView> slices, std::uint64_t n_bins);

}  // namespace kestoral
