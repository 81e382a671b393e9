#pragma once
// The common centre of the diffraction rings: circles through random peak triples,
// scored by how tightly the peak distances bunch into radial bands.
#include <cstdint>
#include <optional>
#include <span>

#include "calibration/point.h"
#include "interrupt_clock.h"

namespace kestoral::calibration {

struct RingCenterOptions {
    std::uint64_t max_trials = 500;
    double radial_bin_width = 4.0;  // px
    std::uint64_t top_k_bins = 10;
    double max_radius_px = 5000.0;
    std::uint64_t rng_seed = 13739370787864702989ULL;
};

// The best-scoring circle centre (d1, d2), or absent when there are fewer than three
// peaks, no trials or no acceptable circle.
// `interrupt` is consulted as the trials go on.
std::optional<Point> ring_center_ransac(std::span<const Point> peaks, const RingCenterOptions& options,
                                        const InterruptCheck& interrupt = {});

}  // namespace kestoral::calibration
