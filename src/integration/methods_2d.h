#pragma once
// 2-D integration kernels: one image in, a flat radial × azimuthal map out
// (index radial + n_radial × azimuthal), and the 2-D table slot's builder.
#include <cstdint>

#include "frame.h"
#include "image_view.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/integrator_state.h"
#include "lut/integrate.h"

namespace kestoral {

// The 2-D table of `key` for the image shape of `maps`, without touching any slot.
// Refuses (ValueError) zero counts, an image without pixels and a key whose
// azimuthal step is not > 0 ("azimuthal_step must be positive").
CsrLut build_lut2d(const IntegratorState& state, const Lut2dKey& key, const GeometryMaps& maps);

// The cached 2-D table for (key, shape of `maps`), built and stored on a miss.
Lut2dGuard get_or_build_lut2d(const IntegratorState& state, const Lut2dKey& key, const GeometryMaps& maps);

// Refusals before any image work (ValueError): "n_radial must be positive",
// "n_azimuthal must be positive" (every method), a table size that overflows
// (table methods), an image without pixels. With the Histogram method the result
// is the radial profile, n_radial values long, and the pair is ignored.
Integration2dOutput integrate2d_image(IntegratorState& state, const Frame& frame, std::uint64_t n_radial,
                                      std::uint64_t n_azimuthal);
Integration2dOutput integrate2d_from_slice(IntegratorState& state, ImageView image, std::uint64_t n_radial,
                                           std::uint64_t n_azimuthal);
Integration2dOutput integrate2d_with_variance(IntegratorState& state, const Frame& frame, std::uint64_t n_radial,
                                              std::uint64_t n_azimuthal);
Integration2dOutput integrate2d_with_variance_from_slice(IntegratorState& state, ImageView image,
                                                         std::uint64_t n_radial, std::uint64_t n_azimuthal);
Integration2dOutput integrate2d_with_azimuthal_range(IntegratorState& state, const Frame& frame,
                                                     std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                                     double azimuthal_first, double azimuthal_step);
Integration2dOutput integrate2d_with_azimuthal_range_from_slice(IntegratorState& state, ImageView image,
                                                                std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                                                double azimuthal_first, double azimuthal_step);
Integration2dOutput integrate2d_with_variance_and_azimuthal_range(IntegratorState& state, const Frame& frame,
                                                                  std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                                                  double azimuthal_first, double azimuthal_step);
Integration2dOutput integrate2d_with_variance_and_azimuthal_range_from_slice(IntegratorState& state, ImageView image,
                                                                             std::uint64_t n_radial,
                                                                             std::uint64_t n_azimuthal,
                                                                             double azimuthal_first,
                                                                             double azimuthal_step);

// The zero-count refusals alone, for callers that check before loading an image.
void check_2d_counts(std::uint64_t n_radial, std::uint64_t n_azimuthal);
// Every refusal of the counts that the 2-D kernels would make on this state, before
// any image is at hand: the zero counts, and a table too large to address.
void check_2d_table_counts(const IntegratorState& state, std::uint64_t n_radial, std::uint64_t n_azimuthal);

}  // namespace kestoral
