/*
 * Public entry points onto detail::histogram_core, which does all binning, masking and
 * accumulation. Each passes lambdas that read a pixel's value, and variance, straight from the
 * caller's spans. bin_indices is separate: a per-element parallel conversion with no axis and no
 * clamp.
 */
#include "math/histogram.h"

#include "math/histogram_detail.h"

namespace kestoral {

std::vector<std::uint64_t> bin_indices(std::span<const double> values, double origin, double bin_width) {
    std::vector<std::uint64_t> bins(values.size());
    // Elements are independent, so any split gives the same result. With origin 0.0 and width 0.5,
    // the value 1.3 gives 2.6 and bin 2; a value below origin, or NaN, gives 0.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, values.size(), 16384),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                              bins[i] = saturating_u64((values[i] - origin) / bin_width);
                      });
    return bins;
}

HistogramOutput histogram1d(std::span<const double> radial, std::span<const double> values, std::uint64_t n_bins,
                            std::optional<std::span<const std::uint8_t>> mask) {
    // With Var false the core never calls the variance lambda, so the zero it returns is never
    // summed.
    return detail::histogram_core<false>(
        radial, values.size(), n_bins, mask, [&](std::size_t p) { return values[p]; },
        [](std::size_t) { return 0.0; });
}

HistogramOutput histogram1d_with_variance(std::span<const double> radial, std::span<const double> values,
                                          std::span<const double> variances, std::uint64_t n_bins,
                                          std::optional<std::span<const std::uint8_t>> mask) {
    // The core checks only the radial and mask lengths, so the variance length is checked here.
    if (variances.size() < values.size()) throw InternalFault("histogram: fewer variances than values");
    return detail::histogram_core<true>(
        radial, values.size(), n_bins, mask, [&](std::size_t p) { return values[p]; },
        [&](std::size_t p) { return variances[p]; });
}

}  // namespace kestoral
