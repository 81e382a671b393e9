#pragma once
// Row walks shared by the per-bin appliers. Masks and coefficients are decided
// once per call, so the per-entry loop carries no test of either.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>

#include "lut/integrate.h"

namespace kestoral::detail {

struct RowSums {
    double signal = 0.0;
    double norm = 0.0;
    double var = 0.0;
};

// How a row walk reads a pixel's variance.
enum class VarMode { None, Array, Poisson };

// The Poisson variance max(x, 0) of a datum: NaN gives 0, -0.0 gives +0.0.
inline double poisson_of(double x) { return x > 0.0 ? x : 0.0; }

template <bool Coef, bool Masked, VarMode Var, class Idx>
inline RowSums row_sums(const Idx* idx, const double* coef, const std::uint8_t* mask, const double* data,
                        const double* corr, const double* var, std::uint64_t start, std::uint64_t end) {
    double s = 0.0;
    double n = 0.0;
    double v = 0.0;
    for (std::uint64_t e = start; e < end; ++e) {
        const std::uint64_t p = idx[e];
        if constexpr (Masked) {
            if (mask[p] != 0) continue;
        }
        if constexpr (Coef) {
            const double c = coef[e];
            s += c * data[p];
            n += c * corr[p];
            if constexpr (Var == VarMode::Array) v += (c * c) * var[p];
            if constexpr (Var == VarMode::Poisson) v += (c * c) * poisson_of(data[p]);
        } else {
            s += data[p];
            n += corr[p];
            if constexpr (Var == VarMode::Array) v += var[p];
            if constexpr (Var == VarMode::Poisson) v += poisson_of(data[p]);
        }
    }
    return {s, n, v};
}

// Calls body(b, sums) for every row b, rows spread over the current arena.
template <VarMode Var, class Body>
void for_each_row_sums(const CsrLut& lut, const PixelInputs& in, Body&& body) {
    const std::uint64_t n_rows = lut.n_rows();
    const std::uint64_t* indptr = lut.indptr.data();
    const double* coef = lut.has_data ? lut.data.data() : nullptr;
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    const double* data = in.data.data();
    const double* corr = in.corrections.data();
    const double* var = (Var == VarMode::Array && in.variance) ? in.variance->data() : nullptr;
    if (Var == VarMode::Array && var == nullptr) throw InternalFault("variance requested without a variance array");
    with_lut_indices(lut, [&](const auto* idx) {
        auto run = [&]<bool Coef, bool Masked>() {
            tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_rows, 1),
                              [&](const tbb::blocked_range<std::uint64_t>& r) {
                                  for (std::uint64_t b = r.begin(); b != r.end(); ++b)
                                      body(b, row_sums<Coef, Masked, Var>(idx, coef, mask, data, corr, var,
                                                                          indptr[b], indptr[b + 1]));
                              });
        };
        if (coef != nullptr) {
            if (mask != nullptr)
                run.template operator()<true, true>();
            else
                run.template operator()<true, false>();
        } else {
            if (mask != nullptr)
                run.template operator()<false, true>();
            else
                run.template operator()<false, false>();
        }
    });
}

}  // namespace kestoral::detail
