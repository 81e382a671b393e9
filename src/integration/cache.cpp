/*
 * Builds the 1-D pixel-to-bin tables and serves them from the integrator's 1-D slot. build_lut1d
 * checks its inputs and picks a counting, pixel-split or supersampled builder by the key's kind.
 * get_or_build_lut1d builds through the slot only on a miss, keyed by both the key and the maps'
 * shape.
 */
#include "integration/cache.h"

#include "geometry.h"
#include "integration/corrections.h"
#include "integration/integrator_state.h"
#include "lut/counting_csr.h"
#include "lut/pixel_split.h"
#include "lut/supersampled.h"

namespace kestoral {

CsrLut build_lut1d(const IntegratorState& state, const Lut1dKey& key, const GeometryMaps& maps) {
    if (key.n_bins == 0) throw ValueError("n_points must be positive");
    if (maps.n1 == 0 || maps.n2 == 0) throw ValueError("image has no pixels");
    // The radial map holds values in maps.unit while the table's bins are in key.unit, so building
    // across units would put pixels in the wrong bins.
    if (maps.unit != key.unit) throw InternalFault("geometry maps are not in the table's radial unit");
    const DetectorGeometry geometry{state.geometry, maps.n1, maps.n2};
    switch (key.kind) {
        case Lut1dKind::Counting: {
            CsrLut lut = key.radial_range ? build_counting_csr_in_range(maps.radial_span(), key.radial_range->first,
                                                                        key.radial_range->second, key.n_bins)
                                          : build_counting_csr(maps.radial_span(), key.n_bins);
            return lut;
        }
        case Lut1dKind::PixelSplit:
            return build_pixel_split_lut1d(geometry, maps.radial_span(), maps.chi_span(), key.radial_range, key.n_bins,
                                           key.unit);
        case Lut1dKind::Supersampled:
            return build_supersampled_lut1d(geometry, maps.radial_span(), key.radial_range, key.n_bins, key.n_ss,
                                            key.unit);
    }
    // Reached only for a kind value outside the three named ones, since every listed case returns.
    throw InternalFault("unknown 1-D table kind");
}

Lut1dGuard get_or_build_lut1d(const IntegratorState& state, const Lut1dKey& key, const GeometryMaps& maps) {
    // The build runs only on a miss; the shape comes from the same maps it reads, so the stored
    // entry matches the snapshot the caller integrates with.
    return Lut1dGuard(
        state.lut1d.get_or_build(key, maps.n1, maps.n2, [&] { return build_lut1d(state, key, maps); }));
}

void invalidate_luts(IntegratorState& state) { state.invalidate_luts(); }

}  // namespace kestoral
