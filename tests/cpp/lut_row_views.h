#pragma once
// One row, or one entry, of a 1-D table seen through the kernels' own row walks:
// checks of the all-rows passes against a single row.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "error.h"
#include "lut/azimuthal_detail.h"
#include "lut/integrate.h"
#include "lut/integrate_detail.h"

namespace kestoral::testing {

// The mean of row b as the per-bin mean walks it.
inline double bin_mean(const CsrLut& lut, const PixelInputs& in, std::uint64_t b) {
    check_lut_inputs(lut, in);
    if (b >= lut.n_rows()) throw InternalFault("bin index out of bounds: " + std::to_string(b));
    detail::RowSums sums;
    const auto keep = [&](std::uint64_t, const detail::RowSums& s) { sums = s; };
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    detail::dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef,
                                    auto masked) {
        const detail::SumsChain<has_coef(), masked(), true, true, detail::VarMode::None> chain{
            coef, m, in.data.data(), in.corrections.data(), nullptr};
        detail::walk_one(chain, idx, lut.indptr.data(), b, lut.indptr[b + 1], keep);
    });
    return detail::finish_mean(sums);
}

struct LutEntrySample {
    std::uint64_t pixel;
    double coefficient;
    double datum;
    double value;   // datum / correction
    double weight;  // correction * coefficient
};

// The sample of entry e as the spread's walk takes it, or none when the pixel is
// masked or any value is not finite and positive where it must be.
inline std::optional<LutEntrySample> lut_entry_sample(const CsrLut& lut, const PixelInputs& in, std::uint64_t e) {
    check_lut_inputs(lut, in);
    if (e >= lut.n_entries()) throw InternalFault("entry index out of bounds: " + std::to_string(e));
    std::optional<LutEntrySample> out;
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    detail::dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef,
                                    auto masked) {
        std::uint64_t p = 0;
        detail::SpreadSample s{};
        if (detail::sample_of<has_coef(), masked()>(idx, coef, m, in.data.data(), in.corrections.data(), e, p, s))
            out = LutEntrySample{p, s.coefficient, s.datum, s.value, s.weight};
    });
    return out;
}

// (mean, error, spread) of row b as the spread's walk gives them; (0, 0, NaN) without samples.
inline std::tuple<double, double, double> bin_mean_error_std(const CsrLut& lut, const PixelInputs& in,
                                                             std::uint64_t b) {
    check_lut_inputs(lut, in);
    if (b >= lut.n_rows()) throw InternalFault("bin index out of bounds: " + std::to_string(b));
    detail::SpreadStats t{};
    std::vector<detail::ValueWeight> kept;
    detail::dispatch_spread(lut, in, false, [&](auto&& row) { t = row(lut.indptr[b], lut.indptr[b + 1], kept); });
    return {t.mean, t.error, t.spread};
}

}  // namespace kestoral::testing
