/*
 * Gives each bin its weight in the multi-detector merge. set_merge_scale stores the weights on the
 * table, and merge_scales returns them, or derives them for a table that stores none.
 */
#include "lut/csr_lut.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <utility>

#include "error.h"

namespace kestoral {

void set_merge_scale(CsrLut& lut, std::vector<double> pixel_equivalents) {
    const std::uint64_t n_rows = lut.n_rows();
    if (pixel_equivalents.size() != n_rows)
        equality_fault("one pixel-equivalent count per bin", pixel_equivalents.size(), n_rows);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_rows, 64), [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
            double total = 0.0;
            for (std::uint64_t e = lut.indptr[b]; e < lut.indptr[b + 1]; ++e) total += lut.has_data ? lut.data[e] : 1.0;
            // For example, 2.0 pixel-equivalents over a coefficient sum of 4.0 give 0.5. A row
            // whose total is zero or less gets 0.
            pixel_equivalents[b] = total > 0.0 ? pixel_equivalents[b] / total : 0.0;
        }
    });
    lut.merge_scale = std::move(pixel_equivalents);
}

std::vector<double> merge_scales(const CsrLut& lut) {
    if (!lut.merge_scale.empty()) return lut.merge_scale;
    std::vector<double> scales(lut.n_rows());
    // Counting fallback: 1 for a row with entries, 0 for an empty row.
    for (std::uint64_t b = 0; b < scales.size(); ++b) scales[b] = lut.indptr[b + 1] > lut.indptr[b] ? 1.0 : 0.0;
    return scales;
}

}  // namespace kestoral
