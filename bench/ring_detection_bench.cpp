// Ring detection on a calibrant-like peak list: six slightly elliptical rings of
// 150 to 600 peaks with 0.5 px noise plus 300 scattered peaks, default options.
// Prints the time per call of each detector and of ring identification.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "bench_common.h"
#include "calibration/ellipse.h"
#include "calibration/radial.h"
#include "calibration/ring_identity.h"

using namespace kestoral;
using namespace kestoral::bench;
using namespace kestoral::calibration;

namespace {

// The fixed seed 11 gives every run the same list: rings of 150, 240, 330, 420, 510 and 600 peaks
// (2,250) plus 300 scattered ones, 2,550 peaks in all.
std::vector<Point> calibrant_peaks() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Point> peaks;
    const double c1 = 1030.0;
    const double c2 = 987.0;
    for (int ring = 0; ring < 6; ++ring) {
        // Semi-axes run from 180 to 730 px; b is 1.5% shorter than a, so each ring is slightly
        // elliptical.
        const double a = 180.0 + 110.0 * ring;
        const double b = a * 0.985;
        const int count = 150 + 90 * ring;
        for (int i = 0; i < count; ++i) {
            const double t = 2.0 * std::numbers::pi * i / count;
            // Angles are evenly spaced around each ring; each coordinate gets uniform noise within
            // about ±0.5 px.
            peaks.emplace_back(c1 + a * std::cos(t) + 0.5 * unit(rng), c2 + b * std::sin(t) + 0.5 * unit(rng));
        }
    }
    // Scattered peaks lie in a square of half-width 900 around the centre, so some of them fall on
    // or near rings.
    for (int i = 0; i < 300; ++i) peaks.emplace_back(c1 + 900.0 * unit(rng), c2 + 900.0 * unit(rng));
    return peaks;
}

}  // namespace

int main() {
    const std::vector<Point> peaks = calibrant_peaks();
    std::printf("%zu peaks\n", peaks.size());

    // found lives outside the timed lambda, so the last run's ellipses are printed and then reused
    // by ring identification.
    RansacEllipseResult found;
    line("detect_ellipses_ransac (defaults)", time_per_call([&] { found = detect_ellipses_ransac(peaks, {}); }, 1, 5),
         0);
    std::printf("  %zu ellipses\n", found.ellipses.size());

    std::optional<RansacEllipseResult> radial;
    line("find_rings_radial (fixed options)", time_per_call([&] { radial = find_rings_radial(peaks, {}, {}); }, 5, 5),
         0);
    std::printf("  %zu ellipses\n", radial ? radial->ellipses.size() : 0);

    const std::vector<double> spacings = {4.1, 3.55, 2.51, 2.14, 2.05, 1.77, 1.63, 1.59, 1.45, 1.37, 1.26, 1.2};
    // Storing each result in a volatile keeps the call's result observable between repetitions.
    volatile std::uint64_t matched = 0;
    // This case depends on found from the RANSAC case above, which must run first.
    line("identify_rings_by_ratio (12 rings)",
         time_per_call([&] { matched = identify_rings_by_ratio(found.ellipses, spacings, 1e-10, {}).n_matched; }, 1000,
                       5),
         0);
    (void)matched;
    return 0;
}
