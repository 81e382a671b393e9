#pragma once
// Per-integrator cache of the per-pixel maps of one image shape.
//
// The maps are handed out as immutable snapshots: a GeometrySnapshot never changes
// after it is published, so an integration that holds one keeps a consistent set
// of maps (shape, unit, radial values, corrections) however the state moves on.
// Every update computes a complete new snapshot first and publishes it with a
// non-throwing pointer swap; a failure leaves the state exactly as it was.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame.h"
#include "radial_unit.h"
#include "rw_lock.h"

namespace kestoral {

struct IntegratorState;

// Every map is written whole right after sizing, so none is zeroed first.
using SharedArray = std::shared_ptr<const FrameBuffer>;

inline constexpr const char* kGeometryLockPoisoned = "geometry state lock poisoned";

// One image shape's maps, row-major, n1·n2 long each. Arrays may share storage
// (radial is tth in "2th_rad"; corrections is solid_angle without a polarization
// factor); none is ever written after publication.
struct GeometryMaps {
    std::uint64_t n1 = 0;
    std::uint64_t n2 = 0;
    RadialUnit unit = RadialUnit::TwoThetaRad;
    SharedArray tth;
    SharedArray radial;  // tth in `unit`
    SharedArray chi;
    SharedArray solid_angle;
    SharedArray polarization;  // all 1.0 without a polarization factor
    SharedArray corrections;   // polarization[i] × solid_angle[i]

    std::uint64_t size() const noexcept { return tth->size(); }
    std::span<const double> radial_span() const noexcept { return *radial; }
    std::span<const double> chi_span() const noexcept { return *chi; }
    std::span<const double> corrections_span() const noexcept { return *corrections; }
};

using GeometrySnapshot = std::shared_ptr<const GeometryMaps>;

// The cache itself. Starts empty: shape (0, 0), empty arrays, unit "2th_rad".
class GeometryState {
public:
    GeometryState();

    // The current snapshot (read lock; fails when the lock is poisoned).
    GeometrySnapshot snapshot() const;

private:
    friend GeometrySnapshot ensure_geometry(IntegratorState&, std::uint64_t, std::uint64_t);
    friend void refresh_polarization(IntegratorState&, std::optional<double>);
    friend void recompute_radial(IntegratorState&, RadialUnit);
    RwLock<GeometrySnapshot> maps_;
};

// Makes sure the maps belong to an image of n1 rows and n2 columns and returns the
// snapshot found or made; everything downstream of one integration uses it. A new
// shape recomputes every map and then empties both table slots (after the geometry
// lock is released). A failure (q unit without a positive wavelength, size
// overflow, allocation) leaves the state, its lock and the slots untouched.
GeometrySnapshot ensure_geometry(IntegratorState& state, std::uint64_t n1, std::uint64_t n2);

// The corrections of the current snapshot. Prefer the snapshot ensure_geometry returned.
SharedArray shared_corrections(const IntegratorState& state);

// Stores `factor` as the state's polarization factor and, when maps exist,
// publishes new polarization and corrections maps. The table slots are not touched.
// On failure neither the factor nor the maps change.
void refresh_polarization(IntegratorState& state, std::optional<double> factor);

// Re-expresses the radial map in `unit`, stores `unit` as the state's radial unit
// and then empties both table slots. The conversion is checked before anything is
// stored: a q unit with a wavelength that is not > 0 on a state whose 2θ map is not
// empty fails with "Wavelength must be positive for q conversion" and changes
// nothing. With an empty 2θ map only the unit is stored (the next ensure_geometry
// converts, and fails there if it must).
void recompute_radial(IntegratorState& state, RadialUnit unit);

}  // namespace kestoral
