#pragma once
// The shared state of one integrator: its settings and its caches.
//
// Settings carry no lock: they are written only at construction and by the setters
// while the owner holds the sole handle (the Python layer checks use_count()), and
// are read by everyone else. The caches carry their own locks. No code holds two of
// the cache locks at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "radial_unit.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "lut/histogram_index.h"
#include "lut/norm_cache.h"
#include "mask.h"
#include "poni.h"

namespace kestoral {

struct IntegrationMethod {
    enum class Kind : std::uint8_t {
        Histogram = 0,
        Counting = 1,
        PixelSplit = 2,
        Supersampled = 3,
    };
    static constexpr std::uint64_t kDefaultSupersampling = 5;

    Kind kind = Kind::PixelSplit;
    std::uint64_t n_ss = kDefaultSupersampling;  // meaningful for Supersampled only

    static IntegrationMethod histogram() noexcept { return {Kind::Histogram, kDefaultSupersampling}; }
    static IntegrationMethod counting() noexcept { return {Kind::Counting, kDefaultSupersampling}; }
    static IntegrationMethod pixel_split() noexcept { return {Kind::PixelSplit, kDefaultSupersampling}; }
    static IntegrationMethod supersampled(std::uint64_t n) noexcept { return {Kind::Supersampled, n}; }

    // n_ss counts only for Supersampled.
    friend bool operator==(const IntegrationMethod& a, const IntegrationMethod& b) noexcept {
        return a.kind == b.kind && (a.kind != Kind::Supersampled || a.n_ss == b.n_ss);
    }
};

// Matches an already lower-cased method name; an absent name means "pixel_split".
// Supersampled takes n_ss when given (0 included), else 5; other methods ignore it.
// Unknown name: ValueError "Unknown integration method: {lowered}".
IntegrationMethod parse_integration_method(std::optional<std::string_view> lowered, std::optional<std::uint64_t> n_ss);

using RadialRange = std::pair<double, double>;  // (low, high) as given, unchecked

struct IntegratorState {
    explicit IntegratorState(PoniGeometry poni);
    IntegratorState(const IntegratorState&) = delete;
    IntegratorState& operator=(const IntegratorState&) = delete;

    // --- settings (no lock; see above) ---
    std::optional<double> polarization_factor;
    std::optional<RadialRange> radial_range;
    IntegrationMethod method;
    const PoniGeometry geometry;
    std::shared_ptr<const Mask> mask;  // null: no mask
    RadialUnit radial_unit = RadialUnit::TwoThetaRad;

    // --- caches ---
    GeometryState geometry_state;

    // Single-entry table caches, each under its own lock, keyed by key and shape.
    Lut1dSlot lut1d;
    Lut2dSlot lut2d;
    // Per-bin normalisations of the last 1-D and 2-D tables applied (each
    // synchronises itself).
    BinNormCache lut1d_norms;
    BinNormCache lut2d_norms;
    // The histogram method's pixels grouped by bin, for the current radial map.
    HistogramIndexCache histogram_index;

    // Empties the 1-D slot, then the 2-D slot, each under its own write lock, and
    // drops the histogram index.
    // Called by the geometry cache after the geometry lock is released.
    void invalidate_luts();

    // Number of invalidate_luts() calls so far.
    std::uint64_t lut_invalidations() const noexcept { return lut_invalidations_.load(std::memory_order_relaxed); }

    // --- setter operations (caller holds the sole handle) ---

    // No-op for the current unit; otherwise re-expresses the radial map and empties
    // both slots. Fails without any change (ValueError "Wavelength must be positive
    // for q conversion") for a q unit without a positive wavelength once maps exist.
    void set_unit(RadialUnit unit);
    // Checks and stores the factor and recomputes polarization and corrections only.
    void set_polarization_factor(std::optional<double> factor);
    // Keys carry the method: nothing is emptied.
    void set_method(IntegrationMethod m) noexcept { method = m; }
    void set_mask(std::shared_ptr<const Mask> m) noexcept { mask = std::move(m); }
    void clear_mask() noexcept { mask.reset(); }

private:
    std::atomic<std::uint64_t> lut_invalidations_{0};
};

// Settings that no integration can make sense of are refused (ValueError) where
// they enter: a radial range must be finite with low < high, a polarization
// factor finite, an azimuthal pair finite.
void check_radial_range(const RadialRange& range);
void check_polarization_factor(double factor);
void check_azimuthal_range(const std::pair<double, double>& pair);

// The common tail of both constructors: a fresh state with empty caches. The
// method and unit are parsed by the caller (method first, then unit).
std::shared_ptr<IntegratorState> build_integrator_state(PoniGeometry poni, IntegrationMethod method, RadialUnit unit,
                                                        std::optional<double> polarization_factor,
                                                        std::optional<RadialRange> radial_range);

}  // namespace kestoral
