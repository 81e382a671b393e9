/*
 * Turns a method name and the user's settings into a shared IntegratorState, and keeps its caches
 * in step with later setting changes. build_integrator_state checks the numeric settings before it
 * allocates anything. It then records the method, unit, polarization and radial range on a fresh
 * state. The setters send unit and polarization changes through recompute_radial and
 * refresh_polarization. invalidate_luts empties both table slots and the histogram index, and
 * counts each call.
 */
#include "integration/integrator_state.h"

#include <cmath>
#include <string>

#include "error.h"

namespace kestoral {

// An absent name gives pixel splitting. n_ss is read only by the supersampled aliases: ("ss",
// nullopt) gives Supersampled with 5 subdivisions, while ("hist", 3) ignores the 3. Each alias
// belongs to one method, so the order of the tests does not change the result.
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
    // The counter is relaxed because it is only a tally. It orders nothing against the clears that
    // follow.
    lut_invalidations_.fetch_add(1, std::memory_order_relaxed);
    lut1d.clear();
    lut2d.clear();
    histogram_index.clear();
}

void IntegratorState::set_unit(RadialUnit unit) {
    // Returning before recompute_radial keeps the cached tables when the unit is unchanged.
    if (unit == radial_unit) return;
    recompute_radial(*this, unit);
}

void IntegratorState::set_polarization_factor(std::optional<double> factor) {
    if (factor) check_polarization_factor(*factor);
    refresh_polarization(*this, factor);
}

void check_radial_range(const RadialRange& range) {
    // The negated form also refuses NaN, since NaN fails every comparison. A range like (2.0, 2.0)
    // fails low < high.
    if (!(std::isfinite(range.first) && std::isfinite(range.second) && range.first < range.second))
        throw ValueError("radial_range must be finite with min < max");
}

void check_polarization_factor(double factor) {
    if (!std::isfinite(factor)) throw ValueError("polarization_factor must be finite");
}

void check_azimuthal_range(const std::pair<double, double>& pair) {
    // A NaN step is refused as no more positive than a negative one; the table
    // builders refuse the finite steps not above 0.
    if (std::isnan(pair.second)) throw ValueError("azimuthal_step must be positive");
    if (!(std::isfinite(pair.first) && std::isfinite(pair.second))) throw ValueError("azimuthal_range must be finite");
}

std::shared_ptr<IntegratorState> build_integrator_state(PoniGeometry poni, IntegrationMethod method, RadialUnit unit,
                                                        std::optional<double> polarization_factor,
                                                        std::optional<RadialRange> radial_range) {
    // Both checks run before the state is allocated, so a bad value throws having built nothing.
    if (polarization_factor) check_polarization_factor(*polarization_factor);
    if (radial_range) check_radial_range(*radial_range);
    auto state = std::make_shared<IntegratorState>(std::move(poni));
    state->method = method;
    // The caches are empty: these only record the settings (and empty the empty slots).
    recompute_radial(*state, unit);
    // With no factor, refresh_polarization is skipped and the fresh state keeps its defaults.
    if (polarization_factor) refresh_polarization(*state, polarization_factor);
    if (radial_range) {
        state->radial_range = radial_range;
        // Once the range is stored, the slots and the histogram index are emptied and the
        // invalidation is counted.
        state->invalidate_luts();
    }
    return state;
}

}  // namespace kestoral
