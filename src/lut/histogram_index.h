#pragma once
// The histogram method's axis and every pixel's bin depend only on the radial map
// and the bin count, never on the image, mask or corrections. An integrator keeps
// them as a counting table (pixels grouped by bin, increasing pixel order within a
// bin), so a repeated histogram reads only the image, the corrections and 4 bytes
// of index per pixel, and makes per bin the very additions of the pixel walk.
//
// The cache holds the radial map weakly: a hit needs the very same immutable
// array, still alive. Every new map (shape, unit, geometry) is a new array.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lut/csr_lut.h"
#include "math/histogram.h"
#include "single_flight.h"

namespace kestoral {

using SharedIndex = std::shared_ptr<const CsrLut>;

// The counting table of every radial value (build_counting_csr's table: axis from
// min_max with the data pad, clamp to the last bin), built in parallel.
CsrLut build_histogram_index(std::span<const double> radial, std::uint64_t n_bins);

// Means (and errors) of the histogram method from an index, with the pixel's
// corrected value data / corr where corr > 0, else 0, and with `poisson` the
// corrected variance max(data, 0) / corr². Bit-identical to the pixel walk
// whatever the number of threads.
HistogramOutput histogram_from_index(const CsrLut& index, std::span<const double> data,
                                     std::span<const double> corrections,
                                     std::optional<std::span<const std::uint8_t>> mask, bool poisson);

class HistogramIndexCache {
public:
    // The cached index of (radial, n_bins), or null.
    SharedIndex find(const std::shared_ptr<const FrameBuffer>& radial, std::uint64_t n_bins) const;
    // A hit, or the index of the build of (radial, n_bins) under way, or a build
    // outside the lock, whole, that then replaces the entry.
    SharedIndex get_or_build(const std::shared_ptr<const FrameBuffer>& radial, std::uint64_t n_bins) const;
    // Frees the entry; the index is freed when no running call holds it any more.
    void clear() const;

private:
    struct Entry {
        std::weak_ptr<const FrameBuffer> radial;
        std::uint64_t n_bins = 0;
        SharedIndex index;
    };
    struct Wanted {
        const FrameBuffer* radial = nullptr;  // held alive by the builder meanwhile
        std::uint64_t n_bins = 0;
        friend bool operator==(const Wanted&, const Wanted&) = default;
    };
    mutable std::mutex mutex_;
    mutable Entry entry_;
    SingleFlight<Wanted, SharedIndex> flights_;
};

}  // namespace kestoral
