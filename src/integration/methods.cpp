/*
 * Runs the 1-D radial integrations. Each call checks the counts, the image and the mask, and
 * fetches geometry maps for the image shape. It then either bins pixels directly (Histogram
 * method) or applies a cached lookup table with cached per-bin normalisations. The table key comes
 * from the state's method, radial range and unit, and both caches live on the IntegratorState, so
 * repeated calls read only the image and the table. table1d_plan returns the same table and norms
 * without integrating, and integrate1d_raw_sums returns unnormalised sums for a merge of several
 * detectors.
 */
#include "integration/methods.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <string>

#include "error.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "lut/azimuthal.h"
#include "lut/counting_csr.h"
#include "lut/histogram_index.h"
#include "math/histogram_detail.h"
#include "math/poisson.h"
#include "pool.h"

namespace kestoral {

namespace kernel_steps {

// Overflow of rows * cols is checked first, so the length test never compares against a wrapped
// product. A 3 x 4 image needs 12 values. A 0 x 5 image passes the length test with an empty
// slice, then fails as an image with no pixels.
void check_image(ImageView image) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(image.rows, image.cols, &n)) throw ValueError("image shape is too large");
    if (image.data.size() != n) equality_fault("Image dimensions must match data", image.data.size(), n);
    if (n == 0)
        throw ValueError("image has no pixels (" + std::to_string(image.rows) + " x " + std::to_string(image.cols) +
                         ")");
}

// The mask pointer is copied once and returned, so the checks and the kernel see the same mask and
// keep it alive.
std::shared_ptr<const Mask> checked_mask(const IntegratorState& state, ImageView image) {
    std::shared_ptr<const Mask> mask = state.mask;
    // With no mask there is nothing to check, and the null pointer is returned as is.
    if (!mask) return mask;
    const auto mismatch = [](const char* what, std::uint64_t in_mask, std::uint64_t in_data) {
        return ValueError(equality_text(std::string(what) + " mismatch: mask = " + std::to_string(in_mask) +
                                            ", data = " + std::to_string(in_data),
                                        in_mask, in_data));
    };
    if (mask->rows != image.rows) throw mismatch("mask dim1", mask->rows, image.rows);
    if (mask->cols != image.cols) throw mismatch("mask dim2", mask->cols, image.cols);
    // Rows and columns already match here, so a length mismatch means the Mask disagrees with its
    // own shape. It is reported through equality_fault.
    if (mask->data.size() != image.data.size())
        equality_fault("mask data does not match its shape", mask->data.size(), image.data.size());
    return mask;
}

// Zero is tested before the upper bound, so 0 always gets the "must be positive" message.
void check_points(std::uint64_t n_points) {
    if (n_points == 0) throw ValueError("n_points must be positive");
    if (n_points > kMaxPoints) throw ValueError("n_points is too large");
}

}  // namespace kernel_steps

namespace {

using namespace kernel_steps;

std::optional<std::span<const std::uint8_t>> mask_span(const std::shared_ptr<const Mask>& mask) {
    if (!mask) return std::nullopt;
    return std::span<const std::uint8_t>(mask->data);
}

// Builds the 1-D table key from the method kind, plus n_ss for supersampled only, the radial
// range, the bin count and the unit. Other kinds keep the key's default n_ss.
Lut1dKey key_for(const IntegratorState& state, std::uint64_t n_points) {
    Lut1dKey key;
    switch (state.method.kind) {
        case IntegrationMethod::Kind::Counting: key.kind = Lut1dKind::Counting; break;
        case IntegrationMethod::Kind::PixelSplit: key.kind = Lut1dKind::PixelSplit; break;
        case IntegrationMethod::Kind::Supersampled:
            key.kind = Lut1dKind::Supersampled;
            key.n_ss = state.method.n_ss;
            break;
        // Every caller here sends the Histogram method elsewhere before asking for a key, so
        // reaching this case is an internal fault.
        case IntegrationMethod::Kind::Histogram: throw InternalFault("the histogram method has no table");
    }
    key.radial_range = state.radial_range;
    key.n_bins = n_points;
    key.unit = state.radial_unit;
    return key;
}

// What the kernels share once the checks pass: the geometry snapshot for the image shape, the
// checked mask, and whether variance is wanted.
struct Prepared {
    GeometrySnapshot maps;
    std::shared_ptr<const Mask> mask;
    bool variance = false;
};

// The plain and variance kernels' steps 1 to 4.
Prepared prepare(IntegratorState& state, ImageView image, std::uint64_t n_points, bool variance) {
    // Refusals come in a fixed order: n_points, then the image, then geometry. The mask is checked
    // only after the maps exist.
    check_points(n_points);
    check_image(image);
    Prepared p;
    p.maps = ensure_geometry(state, image.rows, image.cols);
    // Guards against a snapshot built for another shape, for example maps for 100 x 200 returned
    // for a 200 x 100 request.
    if (p.maps->n1 != image.rows || p.maps->n2 != image.cols)
        throw InternalFault("geometry maps do not match the image shape");
    p.variance = variance;
    p.mask = checked_mask(state, image);
    return p;
}

// The index of the snapshot's radial map, kept on the state; null where the
// pixel walk must run instead (a bin count it refuses, maps of another size).
SharedIndex histogram_index(const IntegratorState& state, const GeometryMaps& maps, std::size_t n_pixels,
                            std::uint64_t n_points) {
    // The index is used only for bin counts that fit in 32 bits and for maps with one radial value
    // per pixel. For example, n_points = 2^32 falls back to the pixel walk.
    if (n_points > 0xFFFFFFFFull || maps.radial_span().size() != n_pixels) return nullptr;
    return state.histogram_index.get_or_build(maps.radial, n_points);
}

Integration1dOutput histogram_kernel(const IntegratorState& state, const Prepared& p, ImageView image,
                                     std::uint64_t n_points) {
    // n is the shorter of the image and the corrections, so neither span is read past its end.
    const std::size_t n = std::min(image.data.size(), p.maps->corrections_span().size());
    HistogramOutput h;
    // A non-null index turns the accumulation into a walk of pixels grouped by bin. A null one
    // runs histogram_core over the radial map.
    if (const SharedIndex index = histogram_index(state, *p.maps, n, n_points)) {
        h = histogram_from_index(*index, image.data.first(n), p.maps->corrections_span().first(n),
                                 mask_span(p.mask), p.variance);
    } else {
        // Raw pointers captured by value: the accumulation loop keeps them in registers.
        const double* const data = image.data.data();
        const double* const corr = p.maps->corrections_span().data();
        // A pixel with a non-positive correction gets the value 0, which avoids dividing by zero
        // or by a negative factor.
        const auto value = [data, corr](std::size_t i) { return corr[i] > 0.0 ? data[i] / corr[i] : 0.0; };
        if (p.variance) {
            h = detail::histogram_core<true>(p.maps->radial_span(), n, n_points, mask_span(p.mask), value,
                                             [data, corr](std::size_t i) {
                                                 // The variance of data/corr is the data's variance
                                                 // divided by corr squared. With a correction of 2,
                                                 // poisson_of(data) is divided by 4.
                                                 return corr[i] > 0.0 ? poisson_of(data[i]) / (corr[i] * corr[i])
                                                                      : 0.0;
                                             });
        } else {
            // The false template argument turns off the variance sums, so the variance lambda only
            // fills the parameter and returns 0.
            h = detail::histogram_core<false>(p.maps->radial_span(), n, n_points, mask_span(p.mask), value,
                                              [](std::size_t) { return 0.0; });
        }
    }
    Integration1dOutput out;
    out.radial = std::move(h.centres);
    out.intensity = std::move(h.means);
    // Errors are moved only when variance was requested. Otherwise out.errors stays
    // default-constructed.
    if (p.variance) out.errors = std::move(h.errors);
    return out;
}

// The table's per-bin normalisations for these corrections and this mask, kept
// on the state: repeated integrations then read only the image and the table.
SharedNorms normalizations(const IntegratorState& state, const Lut1dGuard& guard, const Prepared& p) {
    // A hit needs the same table, the same corrections and the same mask. A change to any of the
    // three builds new normalisations.
    if (SharedNorms hit = state.lut1d_norms.find(guard.shared(), p.maps->corrections, p.mask)) return hit;
    // Whole: normalisations cut short by a cancelled caller would be kept.
    SharedNorms made = std::make_shared<const std::vector<double>>(
        build_whole([&] { return lut_normalizations(guard.table(), mask_span(p.mask), p.maps->corrections_span()); }));
    // The result is stored under the same three keys, so the next call with this table,
    // corrections and mask finds it.
    state.lut1d_norms.store(guard.shared(), p.maps->corrections, p.mask, made);
    return made;
}

Integration1dOutput plain_or_variance(IntegratorState& state, ImageView image, std::uint64_t n_points,
                                      bool variance) {
    const Prepared p = prepare(state, image, n_points, variance);
    // The Histogram method needs no table, so it branches off before key_for, which would throw
    // for it.
    if (state.method.kind == IntegrationMethod::Kind::Histogram) return histogram_kernel(state, p, image, n_points);
    const Lut1dGuard guard = get_or_build_lut1d(state, key_for(state, n_points), *p.maps);
    const SharedNorms norms = normalizations(state, guard, p);
    // The apply step divides by the cached norms, so only the image data is read per pixel besides
    // the table.
    if (variance) return apply_lut1d_poisson_normalized(image.data, guard.table(), mask_span(p.mask), *norms);
    return apply_lut1d_normalized(image.data, guard.table(), mask_span(p.mask), *norms);
}

}  // namespace

std::vector<Integration1dOutput> integrate1d_images(IntegratorState& state, std::span<const ImageView> images,
                                                    std::uint64_t n_points, bool variance) {
    std::vector<Integration1dOutput> outs;
    outs.reserve(images.size());
    // all_of is true for an empty span, and its lambda never runs then, so front() is read only
    // when an image exists.
    const bool one_shape = std::all_of(images.begin(), images.end(), [&](const ImageView& image) {
        return image.rows == images.front().rows && image.cols == images.front().cols;
    });
    // Fewer than two images, mixed shapes or the Histogram method fall back to one call per image.
    // Each image then gets its own full checks.
    if (images.size() < 2 || !one_shape || state.method.kind == IntegrationMethod::Kind::Histogram) {
        for (const ImageView& image : images) outs.push_back(plain_or_variance(state, image, n_points, variance));
        return outs;
    }
    // Preparing with the first image checks the counts, geometry and mask once for the shared
    // shape. Each image's length is still checked in the loop.
    const Prepared p = prepare(state, images.front(), n_points, variance);
    std::vector<std::span<const double>> data;
    data.reserve(images.size());
    for (const ImageView& image : images) {
        // Every image is checked before any is integrated, so one bad image throws before any
        // output is made.
        check_image(image);
        data.push_back(image.data);
    }
    const Lut1dGuard guard = get_or_build_lut1d(state, key_for(state, n_points), *p.maps);
    const SharedNorms norms = normalizations(state, guard, p);
    // A single pass over the table serves every frame, with the variance flag passed through.
    return apply_lut1d_normalized_frames(data, guard.table(), mask_span(p.mask), *norms, variance);
}

Integration1dOutput integrate1d_image(IntegratorState& state, const Frame& frame, std::uint64_t n_points) {
    return plain_or_variance(state, frame.view(), n_points, false);
}

Integration1dOutput integrate1d_from_slice(IntegratorState& state, ImageView image, std::uint64_t n_points) {
    return plain_or_variance(state, image, n_points, false);
}

Integration1dOutput integrate1d_with_variance(IntegratorState& state, const Frame& frame, std::uint64_t n_points) {
    return plain_or_variance(state, frame.view(), n_points, true);
}

Integration1dOutput integrate1d_with_variance_from_slice(IntegratorState& state, ImageView image,
                                                         std::uint64_t n_points) {
    return plain_or_variance(state, image, n_points, true);
}

Integration1dOutput integrate1d_with_azimuthal_std(IntegratorState& state, ImageView image, std::uint64_t n_points,
                                                   bool errors) {
    // These are the same checks as in prepare, written out because this path needs the raw
    // corrections span, not normalisations.
    check_points(n_points);
    check_image(image);
    const GeometrySnapshot maps = ensure_geometry(state, image.rows, image.cols);
    if (maps->n1 != image.rows || maps->n2 != image.cols)
        throw InternalFault("geometry maps do not match the image shape");
    const std::span<const double> corr = maps->corrections_span();
    const std::shared_ptr<const Mask> mask = checked_mask(state, image);

    // Table methods hand the corrections to the std kernel directly. The normalisation cache is
    // not used on this path.
    if (state.method.kind != IntegrationMethod::Kind::Histogram) {
        const Lut1dGuard guard = get_or_build_lut1d(state, key_for(state, n_points), *maps);
        if (errors) return apply_lut1d_with_std_poisson(image.data, guard.table(), mask_span(mask), corr);
        return apply_lut1d_with_std(image.data, guard.table(), mask_span(mask), corr, std::nullopt);
    }

    // A per-call counting table over every pixel's radial value; pixels without a
    // positive correction get NaN and drop out of their bin.
    // The same counting table as the histogram's index: reuse the cached one.
    std::shared_ptr<const CsrLut> lut_held;
    // Reuses the cached histogram index when the radial map has one value per correction.
    // Otherwise it builds a counting table for this call only.
    if (maps->radial && maps->radial->size() == corr.size())
        lut_held = state.histogram_index.get_or_build(maps->radial, n_points);
    else
        lut_held = std::make_shared<const CsrLut>(build_counting_csr(maps->radial_span(), n_points));
    const CsrLut& lut = *lut_held;
    const std::span<const double> data = image.data;
    const std::size_t n = std::min(data.size(), corr.size());
    // The data is divided by the correction in advance, so the mean and std are taken over
    // corrected values.
    std::vector<double> corrected(n);
    std::optional<std::vector<double>> corrected_var;
    if (errors) corrected_var.emplace(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16384), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const double k = corr[i];
            // Data 10 with correction 2 gives 5, and a correction of 0 gives NaN.
            corrected[i] = k > 0.0 ? data[i] / k : std::numeric_limits<double>::quiet_NaN();
            // Variance is set to 0 for pixels without a positive correction. Their NaN value
            // already removes them from the bin.
            if (corrected_var) (*corrected_var)[i] = k > 0.0 ? poisson_of(data[i]) / (k * k) : 0.0;
        }
    });
    // Unit corrections are passed because the division has already been done. Passing corr again
    // would divide twice.
    const std::vector<double> ones(data.size(), 1.0);
    std::optional<std::span<const double>> var;
    if (corrected_var) var = std::span<const double>(*corrected_var);
    return apply_lut1d_with_std(corrected, lut, mask_span(mask), ones, var);
}

std::optional<Table1dPlan> table1d_plan(IntegratorState& state, std::uint64_t rows, std::uint64_t cols,
                                        std::uint64_t n_points) {
    std::uint64_t pixels = 0;
    // Returns nullopt, instead of throwing, for each case the kernels would refuse: Histogram, a
    // bin count of 0 or above kMaxPoints, or a pixel count that is zero or overflows.
    if (state.method.kind == IntegrationMethod::Kind::Histogram || n_points == 0 || n_points > kMaxPoints ||
        __builtin_mul_overflow(rows, cols, &pixels) || pixels == 0)
        return std::nullopt;
    const std::shared_ptr<const Mask> mask = state.mask;
    // The mask is compared with the requested shape without throwing, unlike checked_mask.
    if (mask && (mask->rows != rows || mask->cols != cols || mask->data.size() != pixels)) return std::nullopt;
    Prepared p;
    p.maps = ensure_geometry(state, rows, cols);
    // Maps for another shape mean no plan, where the kernels would raise an internal fault.
    if (p.maps->n1 != rows || p.maps->n2 != cols) return std::nullopt;
    p.mask = mask;
    Lut1dGuard guard = get_or_build_lut1d(state, key_for(state, n_points), *p.maps);
    SharedNorms norms = normalizations(state, guard, p);
    // The plan carries the guard and norms that the table path of integrate1d_image would use for
    // this shape and bin count.
    return Table1dPlan{std::move(guard), std::move(norms), std::move(mask)};
}

RawSums1d integrate1d_raw_sums(IntegratorState& state, ImageView image, std::uint64_t n_bins, bool with_variance,
                               const char* step_name) {
    const Prepared p = prepare(state, image, n_bins, with_variance);
    // Checked after prepare, so bad counts or a bad image are reported before the Histogram
    // refusal.
    if (state.method.kind == IntegrationMethod::Kind::Histogram)
        throw InternalFault(std::string(step_name) + " is not supported for Histogram method");
    const Lut1dGuard guard = get_or_build_lut1d(state, key_for(state, n_bins), *p.maps);
    const SharedNorms norms = normalizations(state, guard, p);
    RawSums1d sums = with_variance
                         ? apply_lut1d_raw_poisson_normalized(image.data, guard.table(), mask_span(p.mask), *norms)
                         : apply_lut1d_raw_normalized(image.data, guard.table(), mask_span(p.mask), *norms);
    // merge_scale is taken from the table itself for the caller's merge of several detectors.
    sums.merge_scale = merge_scales(guard.table());
    return sums;
}

}  // namespace kestoral
