/*
 * Chooses a 1-D kernel from the call's flags. azimuthal_std takes precedence over errors, and when
 * a Frame is passed the frame variants run; otherwise the slice variants run. The output's four
 * fields are then moved into an IntegrationResult. The 2-D entry throws InternalFault on every
 * call.
 */
#include "python/kernel_dispatch.h"

#include "error.h"
#include "integration/methods.h"

namespace kestoral::python {

IntegrationResult integrate1d_result(IntegratorState& state, const Frame* frame, ImageView image, std::uint64_t n_points,
                                     bool errors, bool azimuthal_std) {
    Integration1dOutput output;
    if (azimuthal_std) {
        // This path always takes the image view, even when a frame is present, and passes errors
        // on to the kernel.
        output = integrate1d_with_azimuthal_std(state, image, n_points, errors);
    } else if (errors) {
        output = frame ? integrate1d_with_variance(state, *frame, n_points)
                       : integrate1d_with_variance_from_slice(state, image, n_points);
    } else {
        output = frame ? integrate1d_image(state, *frame, n_points) : integrate1d_from_slice(state, image, n_points);
    }
    IntegrationResult result;
    result.radial = std::move(output.radial);
    result.intensity = std::move(output.intensity);
    result.errors = std::move(output.errors);
    result.azimuthal_std = std::move(output.azimuthal_std);
    return result;
}

IntegrationResult integrate2d_result(IntegratorState&, const Frame*, ImageView, std::uint64_t, std::uint64_t, bool,
                                     std::optional<std::pair<double, double>>) {
    throw InternalFault("integrate2d is not built yet");
}

}  // namespace kestoral::python
