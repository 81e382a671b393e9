/*
 * Parses method names and builds integrator states; the unit and polarization setters go through
 * recompute_radial and refresh_polarization. invalidate_luts counts each invalidation and empties
 * the 1-D, 2-D and histogram-index caches.
 */
#include "integrator_state.h"

#include <string>

#include "error.h"

namespace kestoral {

// Expects an already lower-cased name; no name gives pixel splitting. Only the supersampled method
// reads n_ss, falling back to kDefaultSupersampling when it is absent. Any other name throws
// ValueError quoting it.
IntegrationMethod parse_integration_method(std::optional<std::string_view> lowered, std::optional<std::uint64_t> n_ss) {
    if (!lowered) return IntegrationMethod::pixel_split();
    const std::string_view s = *lowered;
    if (s == "hist" || s == "histogram") return IntegrationMethod::histogram();
    if (s == "count" || s == "counting") return IntegrationMethod::counting();
    if (s == "ps" || s == "pixelsplit" || s == "pixel_split" || s == "pixelsplitting")
        return IntegrationMethod::pixel_split();
    if (s == "ss" || s == "supersample" || s == "supersampled")
        return IntegrationMethod::supersampled(n_ss.value_or(IntegrationMethod::kDefaultSupersampling));
    throw ValueError("Unknown integration method: " + std::string(s));
}

IntegratorState::IntegratorState(PoniGeometry poni) : geometry(std::move(poni)) {}

void IntegratorState::invalidate_luts() {
    // Only the count matters here, so a relaxed increment is enough.
    lut_invalidations_.fetch_add(1, std::memory_order_relaxed);
    lut1d.clear();
    lut2d.clear();
    histogram_index.clear();
}

void IntegratorState::set_unit(RadialUnit unit) {
    // An unchanged unit recomputes nothing and keeps the caches.
    if (unit == radial_unit) return;
    recompute_radial(*this, unit);
}

void IntegratorState::set_polarization_factor(std::optional<double> factor) { refresh_polarization(*this, factor); }

std::shared_ptr<IntegratorState> build_integrator_state(PoniGeometry poni, IntegrationMethod method, RadialUnit unit,
                                                        std::optional<double> polarization_factor,
                                                        std::optional<RadialRange> radial_range) {
    auto state = std::make_shared<IntegratorState>(std::move(poni));
    state->method = method;
    // The caches are empty: these only record the settings (and empty the empty slots).
    recompute_radial(*state, unit);
    if (polarization_factor) refresh_polarization(*state, polarization_factor);
    // A new radial range changes the bins, so the tables are dropped after it is stored.
    if (radial_range) {
        state->radial_range = radial_range;
        state->invalidate_luts();
    }
    return state;
}

}  // namespace kestoral
