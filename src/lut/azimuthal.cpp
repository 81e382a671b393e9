/*
 * Per-bin mean, error and azimuthal spread for a 1-D table. Both entries pack their arguments into
 * PixelInputs and call std_output. std_output runs the row walk chosen by detail::dispatch_spread
 * over every row and copies each row's statistics into the output.
 */
#include "lut/azimuthal.h"


#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "lut/azimuthal_detail.h"

namespace kestoral {

namespace {

Integration1dOutput std_output(const CsrLut& lut, const PixelInputs& in, bool poisson) {
    check_lut_inputs(lut, in);
    const std::uint64_t n = lut.n_rows();
    std::vector<detail::SpreadStats> per_bin(n);
    detail::dispatch_spread(lut, in, poisson, [&](auto&& row) {
        detail::for_row_ranges(lut, [&](std::uint64_t b0, std::uint64_t b1) {
            // One scratch vector per range of rows, cleared and reused by each row in it, so
            // samples are not reallocated per bin.
            std::vector<detail::ValueWeight> kept;
            for (std::uint64_t b = b0; b != b1; ++b) per_bin[b] = row(lut.indptr[b], lut.indptr[b + 1], kept);
        });
    });
    // Errors are filled only when a variance exists, either given or Poisson; otherwise errors
    // stays empty.
    const bool errors = poisson || in.variance.has_value();
    Integration1dOutput out;
    out.radial = bin_centres(lut);
    out.intensity.resize(n);
    out.azimuthal_std.emplace(n);
    if (errors) out.errors.emplace(n);
    for (std::uint64_t b = 0; b < n; ++b) {
        // A bin with no valid sample reads mean 0, error 0 and spread NaN.
        out.intensity[b] = per_bin[b].mean;
        (*out.azimuthal_std)[b] = per_bin[b].spread;
        if (errors) (*out.errors)[b] = per_bin[b].error;
    }
    return out;
}

}  // namespace

Integration1dOutput apply_lut1d_with_std(std::span<const double> data, const CsrLut& lut,
                                         std::optional<std::span<const std::uint8_t>> mask,
                                         std::span<const double> corrections,
                                         std::optional<std::span<const double>> variance) {
    return std_output(lut, PixelInputs{data, corrections, mask, variance}, false);
}

Integration1dOutput apply_lut1d_with_std_poisson(std::span<const double> data, const CsrLut& lut,
                                                 std::optional<std::span<const std::uint8_t>> mask,
                                                 std::span<const double> corrections) {
    return std_output(lut, PixelInputs{data, corrections, mask, std::nullopt}, true);
}

}  // namespace kestoral
