#include "integration/corrections.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "geometry.h"
#include "integration/integrator_state.h"
#include "pool.h"

namespace kestoral {
namespace {

using Array = FrameBuffer;

SharedArray share(Array&& a) { return std::make_shared<const Array>(std::move(a)); }

GeometrySnapshot empty_snapshot() {
    const SharedArray none = std::make_shared<const Array>();
    auto maps = std::make_shared<GeometryMaps>();
    maps->tth = maps->radial = maps->chi = maps->solid_angle = maps->polarization = maps->corrections = none;
    return maps;
}

template <class Body>
void parallel_ranges(std::size_t n, const Body& body) {
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Radial values of a 2θ map; in "2th_rad" the map itself is shared.
SharedArray radial_map(const SharedArray& tth, const RadialConverter& convert) {
    if (convert.unit() == RadialUnit::TwoThetaRad) return tth;
    const Array& in = *tth;
    Array out(in.size());
    parallel_ranges(in.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = convert(in[i]);
    });
    return share(std::move(out));
}

struct PolarizationMaps {
    SharedArray polarization;
    SharedArray corrections;
};

// Without a factor every polarization is exactly 1, so the corrections are the
// solid angles themselves and share their storage.
PolarizationMaps polarization_maps(std::optional<double> factor, const Array& tth, const Array& chi,
                                   const SharedArray& solid_angle) {
    if (!factor) return {share(Array(tth.size(), 1.0)), solid_angle};
    const std::vector<double> computed = polarization_array(*factor, tth, chi);
    Array polarization(computed.begin(), computed.end());
    const Array& sa = *solid_angle;
    const std::size_t n = std::min(polarization.size(), sa.size());
    Array corrections(n);
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) corrections[i] = polarization[i] * sa[i];
    });
    return {share(std::move(polarization)), share(std::move(corrections))};
}

// Every map of one shape in a single pass over the pixels, each value by the
// same expression as its own map function (tth_chi_array, solid_angle_array,
// polarization_array, the radial conversion).
template <bool Convert, bool Polarize>
void fill_maps(const DetectorGeometry& g, const RadialConverter& convert, double factor, Array& tth, Array& chi,
               Array& radial, Array& solid_angle, Array& polarization, Array& corrections) {
    const PoniGeometry& p = g.poni;
    const Rotation r = Rotation::of(p);
    const std::uint64_t n2 = g.n2;
    const std::size_t grain = std::max<std::uint64_t>(1, 4096 / n2);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, g.n1, grain), [&](const tbb::blocked_range<std::uint64_t>& rows) {
        for (std::uint64_t i = rows.begin(); i != rows.end(); ++i) {
            const double x1 = static_cast<double>(i) + 0.5;
            const double d1 = plane_offset(x1, p.pixel1, p.poni1);
            const std::uint64_t k0 = i * n2;
            for (std::uint64_t j = 0; j < n2; ++j) {
                const std::uint64_t k = k0 + j;
                const double x2 = static_cast<double>(j) + 0.5;
                const PointAngles a = point_angles(p, r, x1, x2);
                tth[k] = a.tth;
                chi[k] = a.chi;
                if constexpr (Convert) radial[k] = convert(a.tth);
                const double sa = solid_angle_of(p.distance, d1, plane_offset(x2, p.pixel2, p.poni2));
                solid_angle[k] = sa;
                if constexpr (Polarize) {
                    const double pol = polarization_of(cos_squared(a.tth), a.chi, factor);
                    polarization[k] = pol;
                    corrections[k] = pol * sa;
                } else {
                    polarization[k] = 1.0;
                }
            }
        }
    });
}

GeometrySnapshot compute_maps(const IntegratorState& state, std::uint64_t n1, std::uint64_t n2) {
    const DetectorGeometry geometry{state.geometry, n1, n2};
    // Both checks come before any pixel is computed.
    const std::uint64_t n = pixel_count(n1, n2);
    const RadialConverter convert(state.radial_unit, state.geometry.wavelength);
    const bool converts = convert.unit() != RadialUnit::TwoThetaRad;
    const std::optional<double> factor = state.polarization_factor;

    // Left unwritten here, the pages are faulted in by the threads that fill them.
    Array tth(n), chi(n), radial(converts ? n : 0), solid_angle(n), polarization(n), corrections(factor ? n : 0);
    if (n > 0) {
        const double f = factor.value_or(0.0);
        if (converts && factor)
            fill_maps<true, true>(geometry, convert, f, tth, chi, radial, solid_angle, polarization, corrections);
        else if (converts)
            fill_maps<true, false>(geometry, convert, f, tth, chi, radial, solid_angle, polarization, corrections);
        else if (factor)
            fill_maps<false, true>(geometry, convert, f, tth, chi, radial, solid_angle, polarization, corrections);
        else
            fill_maps<false, false>(geometry, convert, f, tth, chi, radial, solid_angle, polarization, corrections);
    }

    auto maps = std::make_shared<GeometryMaps>();
    maps->n1 = n1;
    maps->n2 = n2;
    maps->unit = state.radial_unit;
    maps->tth = share(std::move(tth));
    maps->chi = share(std::move(chi));
    // In "2th_rad" the radial map is the 2θ map; without a factor the
    // corrections are the solid angles.
    maps->radial = converts ? share(std::move(radial)) : maps->tth;
    maps->solid_angle = share(std::move(solid_angle));
    maps->polarization = share(std::move(polarization));
    maps->corrections = factor ? share(std::move(corrections)) : maps->solid_angle;
    return maps;
}

// Runs `compute` while a write guard is held. A failure releases the guard before
// it propagates, so it never poisons the lock: nothing was committed yet. Parallel
// work is isolated so that this thread cannot pick up a task that waits for the lock,
// and whole: maps cut short by a cancelled caller would be published for good.
template <class Guard, class Compute>
auto compute_under(Guard& guard, const Compute& compute) -> decltype(compute()) {
    try {
        return build_whole(compute);
    } catch (...) {
        guard.unlock();
        throw;
    }
}

}  // namespace

GeometryState::GeometryState() : maps_(empty_snapshot()) {}

GeometrySnapshot GeometryState::snapshot() const { return *maps_.read(kGeometryLockPoisoned); }

GeometrySnapshot ensure_geometry(IntegratorState& state, std::uint64_t n1, std::uint64_t n2) {
    RwLock<GeometrySnapshot>& maps = state.geometry_state.maps_;
    const auto matches = [&](const GeometrySnapshot& s) {
        return s->n1 == n1 && s->n2 == n2 && s->unit == state.radial_unit;
    };
    {
        auto read = maps.read(kGeometryLockPoisoned);
        if (matches(*read)) return *read;
    }
    GeometrySnapshot result;
    {
        auto write = maps.write(kGeometryLockPoisoned);
        if (matches(*write)) {
            result = *write;
        } else {
            result = compute_under(write, [&] { return compute_maps(state, n1, n2); });
            *write = result;
        }
    }
    state.invalidate_luts();
    return result;
}

SharedArray shared_corrections(const IntegratorState& state) { return state.geometry_state.snapshot()->corrections; }

void refresh_polarization(IntegratorState& state, std::optional<double> factor) {
    RwLock<GeometrySnapshot>& maps = state.geometry_state.maps_;
    auto write = maps.write(kGeometryLockPoisoned);
    const GeometrySnapshot current = *write;
    if (current->size() == 0) {
        state.polarization_factor = factor;
        return;
    }
    GeometrySnapshot next = compute_under(write, [&] {
        auto m = std::make_shared<GeometryMaps>(*current);
        PolarizationMaps p = polarization_maps(factor, *m->tth, *m->chi, m->solid_angle);
        m->polarization = std::move(p.polarization);
        m->corrections = std::move(p.corrections);
        return GeometrySnapshot(std::move(m));
    });
    state.polarization_factor = factor;
    *write = std::move(next);
}

void recompute_radial(IntegratorState& state, RadialUnit unit) {
    RwLock<GeometrySnapshot>& maps = state.geometry_state.maps_;
    {
        auto write = maps.write(kGeometryLockPoisoned);
        const GeometrySnapshot current = *write;
        GeometrySnapshot next = compute_under(write, [&] {
            auto m = std::make_shared<GeometryMaps>(*current);
            m->unit = unit;
            // An empty 2θ map has nothing to convert: the unit is only recorded.
            if (!current->tth->empty()) m->radial = radial_map(m->tth, RadialConverter(unit, state.geometry.wavelength));
            return GeometrySnapshot(std::move(m));
        });
        state.radial_unit = unit;
        *write = std::move(next);
    }
    state.invalidate_luts();
}

}  // namespace kestoral
