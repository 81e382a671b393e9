/*
 * Merges several detectors' 1-D raw sums into one pattern. Each public entry passes its images and
 * a Flavour to merge. merge checks that images and integrators pair by position, then asks each
 * integrator in turn for its raw sums. It weighs each bin by that detector's merge scale relative
 * to the first detector seen with pixels there, and divides signal by normalization only after
 * every detector is added.
 */
#include "integration/multi.h"

#include "error.h"
#include "integration/methods.h"

#include <cmath>
#include <string>

namespace kestoral {

namespace {

// Picks the mismatch message and the variance switch for one entry point; step_name is handed
// unchanged to integrate1d_raw_sums for every detector.
struct Flavour {
    const char* count_message;
    const char* step_name;
    bool variance;
};

constexpr Flavour kFrames{"Number of frames must match number of integrators", "integrate1d_raw", false};
constexpr Flavour kSlices{"Number of slices must match number of integrators", "integrate1d_raw_from_slice", false};
constexpr Flavour kFramesVariance{"Number of frames must match number of integrators", "integrate1d_raw_with_variance", true};
constexpr Flavour kSlicesVariance{"Number of slices must match number of integrators",
                                  "integrate1d_raw_with_variance_from_slice", true};

// A sums vector shorter than n_bins raises InternalFault instead of reading past its end.
const double& checked_at(const std::vector<double>& values, std::uint64_t index) {
    if (index >= values.size()) throw InternalFault("index out of bounds");
    return values[index];
}

Integration1dOutput merge(const IntegratorStates& integrators, std::span<const ImageView> images, std::uint64_t n_bins,
                          const Flavour& flavour) {
    // Images and integrators are paired by position, so a count mismatch is refused before any
    // detector is integrated.
    if (images.size() != integrators.size()) equality_fault(flavour.count_message, images.size(), integrators.size());
    kernel_steps::check_points(n_bins);
    std::vector<double> signal(n_bins, 0.0);
    std::vector<double> normalization(n_bins, 0.0);
    std::vector<double> variance(flavour.variance ? n_bins : 0, 0.0);
    // Every detector's sums of a bin weigh by the pixels' worth it holds there,
    // taken relative to the first detector with pixels in the bin: only the
    // ratios matter, and a bin that one detector covers keeps its own bits.
    std::vector<double> first_scale(n_bins, 0.0);
    // Taken from the first detector whose sums carry a non-empty radial axis; later detectors'
    // axes are dropped.
    std::vector<double> radial;
    for (std::size_t i = 0; i < integrators.size(); ++i) {
        RawSums1d sums = integrate1d_raw_sums(*integrators[i], images[i], n_bins, flavour.variance, flavour.step_name);
        if (radial.empty()) radial = std::move(sums.radial);
        for (std::uint64_t b = 0; b < n_bins; ++b) {
            const double scale = checked_at(sums.merge_scale, b);
            // Example: detector A has scale 4 in a bin and B has scale 2, so A weighs 1 and B 0.5.
            // A detector with scale 0 weighs 0, and first_scale stays 0 until a non-zero scale
            // appears, so the division never meets a zero.
            if (first_scale[b] == 0.0) first_scale[b] = scale;
            const double k = scale == 0.0 ? 0.0 : scale / first_scale[b];
            signal[b] += checked_at(sums.signal, b) * k;
            normalization[b] += checked_at(sums.normalization, b) * k;
            if (flavour.variance) {
                if (!sums.variance) throw InternalFault("index out of bounds");
                // Scaling a sum by k scales its variance by k², hence the squared weight.
                variance[b] += checked_at(*sums.variance, b) * (k * k);
            }
        }
    }
    Integration1dOutput output;
    output.radial = std::move(radial);
    output.intensity.assign(n_bins, 0.0);
    if (flavour.variance) output.errors.emplace(n_bins, 0.0);
    for (std::uint64_t b = 0; b < n_bins; ++b) {
        const double n = normalization[b];
        // A bin that no detector normalised keeps intensity 0 and, with variance, error 0.
        if (n == 0.0) continue;
        output.intensity[b] = signal[b] / n;
        if (flavour.variance) {
            const double n_squared = n * n;
            // A negative or NaN ratio gives an error of 0 rather than NaN.
            const double ratio = variance[b] / n_squared;
            (*output.errors)[b] = std::sqrt(ratio > 0.0 ? ratio : 0.0);
        }
    }
    return output;
}

}  // namespace

// The four entries differ only in the Flavour: the count message, the step name and whether
// variance is summed.
Integration1dOutput multi_integrate1d(const IntegratorStates& integrators, std::span<const ImageView> frames,
                                      std::uint64_t n_bins) {
    return merge(integrators, frames, n_bins, kFrames);
}

Integration1dOutput multi_integrate1d_from_slices(const IntegratorStates& integrators, std::span<const ImageView> slices,
                                                  std::uint64_t n_bins) {
    return merge(integrators, slices, n_bins, kSlices);
}

Integration1dOutput multi_integrate1d_with_variance(const IntegratorStates& integrators, std::span<const ImageView> frames,
                                                    std::uint64_t n_bins) {
    return merge(integrators, frames, n_bins, kFramesVariance);
}

Integration1dOutput multi_integrate1d_with_variance_from_slices(const IntegratorStates& integrators,
                                                                std::span<const ImageView> slices, std::uint64_t n_bins) {
    return merge(integrators, slices, n_bins, kSlicesVariance);
}

}  // namespace kestoral
