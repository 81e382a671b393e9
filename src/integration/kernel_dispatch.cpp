/*
 * Maps the flags of one integration call to the matching 1-D or 2-D kernel, and repackages the
 * kernel output as an IntegrationResult. A non-null Frame selects the file-backed kernel and a
 * null one the in-place slice kernel. The azimuthal-std kernel reads only the view. A batch goes
 * through integrate1d_images unless azimuthal std is wanted; then each image is integrated on its
 * own.
 */
#include "integration/kernel_dispatch.h"

#include "integration/methods.h"
#include "integration/methods_2d.h"

namespace kestoral {

// The four 1-D arrays are moved, not copied, so the output's vectors should not be read after this
// call.
IntegrationResult result_of(Integration1dOutput&& output) {
    IntegrationResult result;
    result.radial = std::move(output.radial);
    result.intensity = std::move(output.intensity);
    result.errors = std::move(output.errors);
    result.azimuthal_std = std::move(output.azimuthal_std);
    return result;
}

IntegrationResult integrate1d_result(IntegratorState& state, const Frame* frame, ImageView image, std::uint64_t n_points,
                                     bool errors, bool azimuthal_std) {
    Integration1dOutput output;
    // azimuthal_std takes priority over errors: errors is passed into that kernel instead of
    // choosing another one. Here frame is ignored and only the view is read.
    if (azimuthal_std) {
        output = integrate1d_with_azimuthal_std(state, image, n_points, errors);
    } else if (errors) {
        output = frame ? integrate1d_with_variance(state, *frame, n_points)
                       : integrate1d_with_variance_from_slice(state, image, n_points);
    } else {
        output = frame ? integrate1d_image(state, *frame, n_points) : integrate1d_from_slice(state, image, n_points);
    }
    return result_of(std::move(output));
}

std::vector<IntegrationResult> integrate1d_results(IntegratorState& state, std::span<const ImageView> images,
                                                   std::uint64_t n_points, bool errors, bool azimuthal_std) {
    std::vector<IntegrationResult> results;
    results.reserve(images.size());
    // The std kernel has no batched form, so each image is integrated alone with a null frame.
    if (azimuthal_std) {
        for (const ImageView& image : images)
            results.push_back(integrate1d_result(state, nullptr, image, n_points, errors, true));
        return results;
    }
    // Every other batch goes through integrate1d_images, where images of one shape can share one
    // table and one normalisation lookup.
    for (Integration1dOutput& output : integrate1d_images(state, images, n_points, errors))
        results.push_back(result_of(std::move(output)));
    return results;
}

IntegrationResult integrate2d_result(IntegratorState& state, const Frame* frame, ImageView image, std::uint64_t n_radial,
                                     std::uint64_t n_azimuthal, bool errors,
                                     std::optional<std::pair<double, double>> azimuthal_range) {
    Integration2dOutput output;
    // Two flags give four cases: neither, range only, errors only, or both. Each case then splits
    // again on frame versus slice.
    if (!errors && !azimuthal_range) {
        output = frame ? integrate2d_image(state, *frame, n_radial, n_azimuthal)
                       : integrate2d_from_slice(state, image, n_radial, n_azimuthal);
    } else if (!errors) {
        // The pair is read as (first, step), not as (min, max).
        const auto [first, step] = *azimuthal_range;
        output = frame ? integrate2d_with_azimuthal_range(state, *frame, n_radial, n_azimuthal, first, step)
                       : integrate2d_with_azimuthal_range_from_slice(state, image, n_radial, n_azimuthal, first, step);
    } else if (!azimuthal_range) {
        output = frame ? integrate2d_with_variance(state, *frame, n_radial, n_azimuthal)
                       : integrate2d_with_variance_from_slice(state, image, n_radial, n_azimuthal);
    } else {
        const auto [first, step] = *azimuthal_range;
        output = frame ? integrate2d_with_variance_and_azimuthal_range(state, *frame, n_radial, n_azimuthal, first, step)
                       : integrate2d_with_variance_and_azimuthal_range_from_slice(state, image, n_radial, n_azimuthal,
                                                                                  first, step);
    }
    IntegrationResult result;
    result.intensity = std::move(output.intensity);
    result.errors = std::move(output.errors);
    // Only intensity and errors come from the kernel. The requested counts are recorded as given,
    // even for the Histogram method, whose output holds only a radial profile of n_radial values.
    result.n_radial = n_radial;
    result.n_azimuthal = n_azimuthal;
    return result;
}

}  // namespace kestoral
