#pragma once
// Peaks on concentric rings for the ring detectors' tests.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "calibration/point.h"
#include "calibration/splitmix64.h"

namespace kestoral::calibration::testing {

struct Ring {
    double semi_major;
    double semi_minor;
    int count;
};

// `count` points per ring around (c1, c2), major axis along d1, each moved by up to
// `noise` px in both coordinates; the ring each point came from in `ring_of`.
struct RingPoints {
    std::vector<Point> points;
    std::vector<int> ring_of;  // -1 for outliers
};

inline double uniform(SplitMix64& rng) { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * 2.0 - 1.0; }

inline RingPoints ring_points(const std::vector<Ring>& rings, double c1, double c2, double noise, int outliers = 0,
                              std::uint64_t seed = 7) {
    SplitMix64 rng(seed);
    RingPoints out;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        for (int i = 0; i < rings[r].count; ++i) {
            const double t = 2.0 * std::numbers::pi * (i + 0.3 * uniform(rng)) / rings[r].count;
            out.points.emplace_back(c1 + rings[r].semi_major * std::cos(t) + noise * uniform(rng),
                                    c2 + rings[r].semi_minor * std::sin(t) + noise * uniform(rng));
            out.ring_of.push_back(static_cast<int>(r));
        }
    }
    // Outliers keep at least 10 px from every ring, so no fit may claim them.
    while (outliers > 0) {
        const double u = 600.0 * uniform(rng);
        const double v = 600.0 * uniform(rng);
        bool clear = true;
        for (const Ring& ring : rings) {
            const double scaled = std::hypot(u / ring.semi_major, v / ring.semi_minor);
            clear = clear && std::fabs(scaled - 1.0) * ring.semi_minor > 10.0;
        }
        if (!clear) continue;
        out.points.emplace_back(c1 + u, c2 + v);
        out.ring_of.push_back(-1);
        --outliers;
    }
    return out;
}

}  // namespace kestoral::calibration::testing
