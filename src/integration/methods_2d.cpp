/*
 * Runs the 2-D integrations, radial by azimuthal, and builds their tables. Each public entry leads
 * into integrate2d with a variance flag and an optional (first, step) azimuthal pair. integrate2d
 * checks the counts and, for the Histogram method, returns the 1-D histogram profile. Otherwise it
 * fetches geometry maps, takes or builds the table in the state's 2-D slot, and applies it with
 * cached per-bin normalisations. build_lut2d chooses the counting, pixel-splitting or supersampled
 * builder from the key's kind.
 */
#include "integration/methods_2d.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "geometry.h"
#include "integration/methods.h"
#include "lut/counting_csr.h"
#include "lut/integrate.h"
#include "lut/norm_cache.h"
#include "lut/pixel_split_2d.h"
#include "lut/supersampled.h"
#include "pool.h"

namespace kestoral {

namespace {

using AzimuthalPair = std::pair<double, double>;  // (azimuthal_first, azimuthal_step)

// Rows whose row starts (rows + 1 of 8 bytes) are still addressable; beyond
// that even the allocation request cannot be expressed.
constexpr std::uint64_t kMaxRows =
    static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(std::uint64_t) - 1;

// A 1000 x 360 request gives 360000 and passes. A product that wraps 64 bits or exceeds kMaxRows
// is refused before any table is allocated.
void check_table_size(std::uint64_t n_radial, std::uint64_t n_azimuthal) {
    std::uint64_t n_flat;
    if (__builtin_mul_overflow(n_radial, n_azimuthal, &n_flat) || n_flat > kMaxRows)
        throw ValueError("n_radial * n_azimuthal is too large");
}

std::optional<std::span<const std::uint8_t>> mask_span(const std::shared_ptr<const Mask>& mask) {
    if (!mask) return std::nullopt;
    return std::span<const std::uint8_t>(mask->data);
}

// An azimuthal pair switches each kind to its azimuthal variant and fills first and step. Without
// a pair those fields keep the key's defaults. Unlike the 1-D key, the radial range is not part of
// it.
Lut2dKey key_for(const IntegratorState& state, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                 const std::optional<AzimuthalPair>& pair) {
    Lut2dKey key;
    switch (state.method.kind) {
        case IntegrationMethod::Kind::Counting:
            key.kind = pair ? Lut2dKind::CountingAzimuthal : Lut2dKind::Counting;
            break;
        case IntegrationMethod::Kind::PixelSplit:
            key.kind = pair ? Lut2dKind::PixelSplitAzimuthal : Lut2dKind::PixelSplit;
            break;
        case IntegrationMethod::Kind::Supersampled:
            key.kind = pair ? Lut2dKind::SupersampledAzimuthal : Lut2dKind::Supersampled;
            key.n_ss = state.method.n_ss;
            break;
        // Callers in this file send the Histogram method to the 1-D profile first, so reaching
        // this case is an internal fault.
        case IntegrationMethod::Kind::Histogram: throw InternalFault("the histogram method has no table");
    }
    key.unit = state.radial_unit;
    key.n_radial = n_radial;
    key.n_azimuthal = n_azimuthal;
    if (pair) {
        key.azimuthal_first = pair->first;
        key.azimuthal_step = pair->second;
    }
    return key;
}

// The table's per-bin normalisations for these corrections and this mask, kept
// on the state: repeated integrations then read only the image and the table.
SharedNorms normalizations(const IntegratorState& state, const Lut2dGuard& guard, const GeometryMaps& maps,
                           const std::shared_ptr<const Mask>& mask) {
    // Same keying as the 1-D normalisations, but held in lut2d_norms, so 1-D and 2-D tables do not
    // replace each other's entry.
    if (SharedNorms hit = state.lut2d_norms.find(guard.shared(), maps.corrections, mask)) return hit;
    // Whole: normalisations cut short by a cancelled caller would be kept.
    SharedNorms made = std::make_shared<const std::vector<double>>(
        build_whole([&] { return lut_normalizations(guard.table(), mask_span(mask), maps.corrections_span()); }));
    state.lut2d_norms.store(guard.shared(), maps.corrections, mask, made);
    return made;
}

Integration2dOutput integrate2d(IntegratorState& state, ImageView image, std::uint64_t n_radial,
                                std::uint64_t n_azimuthal, std::optional<AzimuthalPair> pair, bool variance) {
    // Counts are checked before the method branch, so a count of zero is refused for the Histogram
    // method too.
    check_2d_counts(n_radial, n_azimuthal);
    const IntegrationMethod method = state.method;

    if (method.kind == IntegrationMethod::Kind::Histogram) {
        // The radial profile of the 1-D histogram; no azimuthal binning.
        Integration1dOutput profile = variance ? integrate1d_with_variance_from_slice(state, image, n_radial)
                                               : integrate1d_from_slice(state, image, n_radial);
        // The azimuthal count and pair are ignored here. The intensity holds n_radial values only.
        Integration2dOutput out;
        out.intensity = std::move(profile.intensity);
        out.errors = std::move(profile.errors);
        return out;
    }

    // The product bound applies only to table methods, the same split that check_2d_table_counts
    // makes.
    check_table_size(n_radial, n_azimuthal);
    kernel_steps::check_image(image);
    const GeometrySnapshot maps = ensure_geometry(state, image.rows, image.cols);
    if (maps->n1 != image.rows || maps->n2 != image.cols)
        throw InternalFault("geometry maps do not match the image shape");
    // The mask is checked after the maps are built, the same order the 1-D kernels use.
    const std::shared_ptr<const Mask> mask = kernel_steps::checked_mask(state, image);

    // The azimuthal pair is part of the key, so each (first, step) selects its own table.
    const Lut2dGuard guard = get_or_build_lut2d(state, key_for(state, n_radial, n_azimuthal, pair), *maps);
    const SharedNorms norms = normalizations(state, guard, *maps, mask);
    // The Poisson variance max(x, 0) is read from the data as the rows are
    // walked: the same sums as with the array, without building it.
    if (variance) return apply_lut2d_poisson_normalized(image.data, guard.table(), mask_span(mask), *norms);
    // Without variance the plain normalised apply runs, and out.errors is left as the kernel
    // returns it.
    return apply_lut2d_normalized(image.data, guard.table(), mask_span(mask), *norms);
}

}  // namespace

// n_radial is checked first, so (0, 0) reports n_radial.
void check_2d_counts(std::uint64_t n_radial, std::uint64_t n_azimuthal) {
    if (n_radial == 0) throw ValueError("n_radial must be positive");
    if (n_azimuthal == 0) throw ValueError("n_azimuthal must be positive");
}

// Refuses, from the counts alone and with no image, what integrate2d would refuse on counts.
void check_2d_table_counts(const IntegratorState& state, std::uint64_t n_radial, std::uint64_t n_azimuthal) {
    check_2d_counts(n_radial, n_azimuthal);
    // The histogram method bins radially only and builds no table.
    if (state.method.kind != IntegrationMethod::Kind::Histogram) check_table_size(n_radial, n_azimuthal);
}

// Counts and size are checked again because the builder accepts any key. Empty maps, or maps in a
// unit other than the key's, are refused.
CsrLut build_lut2d(const IntegratorState& state, const Lut2dKey& key, const GeometryMaps& maps) {
    check_2d_counts(key.n_radial, key.n_azimuthal);
    check_table_size(key.n_radial, key.n_azimuthal);
    if (maps.n1 == 0 || maps.n2 == 0) throw ValueError("image has no pixels");
    if (maps.unit != key.unit) throw InternalFault("geometry maps are not in the table's radial unit");
    const DetectorGeometry geometry{state.geometry, maps.n1, maps.n2};
    std::optional<AzimuthalPair> pair;
    // Only the azimuthal kinds pass the pair on. The other kinds give the builders nullopt and
    // ignore the key's first and step.
    if (lut2d_kind_has_pair(key.kind)) pair = AzimuthalPair{key.azimuthal_first, key.azimuthal_step};
    switch (key.kind) {
        case Lut2dKind::Counting:
        case Lut2dKind::CountingAzimuthal:
            return build_counting_csr_2d(maps.radial_span(), maps.chi_span(), key.n_radial, key.n_azimuthal, pair);
        case Lut2dKind::PixelSplit:
        case Lut2dKind::PixelSplitAzimuthal:
            return build_pixel_split_lut2d(geometry, maps.radial_span(), maps.chi_span(), key.n_radial,
                                           key.n_azimuthal, pair, key.unit);
        case Lut2dKind::Supersampled:
        case Lut2dKind::SupersampledAzimuthal:
            return build_supersampled_lut2d(geometry, maps.radial_span(), maps.chi_span(), key.n_radial,
                                            key.n_azimuthal, key.n_ss, pair, key.unit);
    }
    // Reached only for a kind value outside the listed enumerators.
    throw InternalFault("unknown 2-D table kind");
}

// The builder lambda runs only when the slot misses. The slot is keyed by the key and by the map
// shape n1 x n2.
Lut2dGuard get_or_build_lut2d(const IntegratorState& state, const Lut2dKey& key, const GeometryMaps& maps) {
    return Lut2dGuard(
        state.lut2d.get_or_build(key, maps.n1, maps.n2, [&] { return build_lut2d(state, key, maps); }));
}

Integration2dOutput integrate2d_image(IntegratorState& state, const Frame& frame, std::uint64_t n_radial,
                                      std::uint64_t n_azimuthal) {
    // Frame entries and slice entries differ only in where the view comes from. The frame's view
    // is read in place.
    return integrate2d(state, frame.view(), n_radial, n_azimuthal, std::nullopt, false);
}

Integration2dOutput integrate2d_from_slice(IntegratorState& state, ImageView image, std::uint64_t n_radial,
                                           std::uint64_t n_azimuthal) {
    return integrate2d(state, image, n_radial, n_azimuthal, std::nullopt, false);
}

Integration2dOutput integrate2d_with_variance(IntegratorState& state, const Frame& frame, std::uint64_t n_radial,
                                              std::uint64_t n_azimuthal) {
    return integrate2d(state, frame.view(), n_radial, n_azimuthal, std::nullopt, true);
}

Integration2dOutput integrate2d_with_variance_from_slice(IntegratorState& state, ImageView image,
                                                         std::uint64_t n_radial, std::uint64_t n_azimuthal) {
    return integrate2d(state, image, n_radial, n_azimuthal, std::nullopt, true);
}

Integration2dOutput integrate2d_with_azimuthal_range(IntegratorState& state, const Frame& frame,
                                                     std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                                     double azimuthal_first, double azimuthal_step) {
    // The two doubles are bundled as (first, step) in that order, matching what key_for stores.
    return integrate2d(state, frame.view(), n_radial, n_azimuthal, AzimuthalPair{azimuthal_first, azimuthal_step},
                       false);
}

Integration2dOutput integrate2d_with_azimuthal_range_from_slice(IntegratorState& state, ImageView image,
                                                                std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                                                double azimuthal_first, double azimuthal_step) {
    return integrate2d(state, image, n_radial, n_azimuthal, AzimuthalPair{azimuthal_first, azimuthal_step}, false);
}

Integration2dOutput integrate2d_with_variance_and_azimuthal_range(IntegratorState& state, const Frame& frame,
                                                                  std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                                                  double azimuthal_first, double azimuthal_step) {
    return integrate2d(state, frame.view(), n_radial, n_azimuthal, AzimuthalPair{azimuthal_first, azimuthal_step},
                       true);
}

Integration2dOutput integrate2d_with_variance_and_azimuthal_range_from_slice(IntegratorState& state, ImageView image,
                                                                             std::uint64_t n_radial,
                                                                             std::uint64_t n_azimuthal,
                                                                             double azimuthal_first,
                                                                             double azimuthal_step) {
    return integrate2d(state, image, n_radial, n_azimuthal, AzimuthalPair{azimuthal_first, azimuthal_step}, true);
}

}  // namespace kestoral
