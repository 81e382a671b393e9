#pragma once
// 1-D integration kernels: one image in, one radial pattern out, for one
// integrator. Images are borrowed (ImageView) and never copied.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame.h"
#include "image_view.h"
#include "integration/cache.h"
#include "integration/integrator_state.h"
#include "lut/integrate.h"

namespace kestoral {

// Refusals before any work (ValueError): n_points of 0 ("n_points must be
// positive"), a count whose table would overflow, an image with no pixels.
// A slice whose length is not rows * cols is the equality fault "Image dimensions
// must match data"; a mask of another shape the "mask dim1/dim2 mismatch" faults.
Integration1dOutput integrate1d_image(IntegratorState& state, const Frame& frame, std::uint64_t n_points);
Integration1dOutput integrate1d_from_slice(IntegratorState& state, ImageView image, std::uint64_t n_points);
Integration1dOutput integrate1d_with_variance(IntegratorState& state, const Frame& frame, std::uint64_t n_points);
Integration1dOutput integrate1d_with_variance_from_slice(IntegratorState& state, ImageView image,
                                                         std::uint64_t n_points);
// integrate1d_from_slice (integrate1d_with_variance_from_slice with `variance`)
// of every image, in order. Images of one shape share one table and normalisation
// lookup, and the table is read once for several of them. Throws whenever one of
// the images would throw alone.
std::vector<Integration1dOutput> integrate1d_images(IntegratorState& state, std::span<const ImageView> images,
                                                    std::uint64_t n_points, bool variance);
Integration1dOutput integrate1d_with_azimuthal_std(IntegratorState& state, ImageView image, std::uint64_t n_points,
                                                   bool errors);

// What integrate1d_image (integrate1d_with_variance with `variance`) walks for
// images of rows x cols: its table, that table's normalisations and the mask.
// Null where it would walk none (the Histogram method) or where it would refuse
// such an image; throws what building them throws.
struct Table1dPlan {
    Lut1dGuard guard;
    SharedNorms norms;
    std::shared_ptr<const Mask> mask;
};
std::optional<Table1dPlan> table1d_plan(IntegratorState& state, std::uint64_t rows, std::uint64_t cols,
                                        std::uint64_t n_points);

// Per-detector raw sums of the multi-detector merge. The Histogram method is
// refused with the internal fault "<step_name> is not supported for Histogram method".
RawSums1d integrate1d_raw_sums(IntegratorState& state, ImageView image, std::uint64_t n_bins, bool with_variance,
                               const char* step_name);

// Shared steps of the kernels, also used by the 2-D kernels.
namespace kernel_steps {
// Every method bins into at most this many points; larger counts are refused
// before anything is allocated for them, alike for every method.
inline constexpr std::uint64_t kMaxPoints = 0xFFFFFFFFull;
// "n_points must be positive" for 0, "n_points is too large" above kMaxPoints.
void check_points(std::uint64_t n_points);
// Data length against rows * cols, then an image without pixels.
void check_image(ImageView image);
// The mask of `state` (read once) checked against the image: rows first.
std::shared_ptr<const Mask> checked_mask(const IntegratorState& state, ImageView image);
}  // namespace kernel_steps

}  // namespace kestoral
