#pragma once
// Row walks shared by the per-bin appliers. Masks, coefficients and whether the
// normalisation is summed are decided once per call, so the per-entry loop carries
// no test of any of them.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>

#include "lut/integrate.h"
#include "math/poisson.h"

namespace kestoral::detail {

struct RowSums {
    double signal = 0.0;
    double norm = 0.0;
    double var = 0.0;
};

// How a row walk reads a pixel's variance.
enum class VarMode { None, Array, Poisson };

using kestoral::poisson_of;

// Each sum is its own sequential chain in entry order; with Norm false the
// corrections are not read and `norm` stays 0.
template <bool Coef, bool Masked, bool Norm, VarMode Var, class Idx>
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
            if constexpr (Norm) n += c * corr[p];
            if constexpr (Var == VarMode::Array) v += (c * c) * var[p];
            if constexpr (Var == VarMode::Poisson) v += (c * c) * poisson_of(data[p]);
        } else {
            s += data[p];
            if constexpr (Norm) n += corr[p];
            if constexpr (Var == VarMode::Array) v += var[p];
            if constexpr (Var == VarMode::Poisson) v += poisson_of(data[p]);
        }
    }
    return {s, n, v};
}

// The normalisation alone, c * corrections summed in entry order.
template <bool Coef, bool Masked, class Idx>
inline double row_norm(const Idx* idx, const double* coef, const std::uint8_t* mask, const double* corr,
                       std::uint64_t start, std::uint64_t end) {
    double n = 0.0;
    for (std::uint64_t e = start; e < end; ++e) {
        const std::uint64_t p = idx[e];
        if constexpr (Masked) {
            if (mask[p] != 0) continue;
        }
        if constexpr (Coef)
            n += coef[e] * corr[p];
        else
            n += corr[p];
    }
    return n;
}

// Below this many entries a table is walked on the calling thread: spawning
// tasks would cost more than the walk.
inline constexpr std::uint64_t kSerialEntries = 1 << 15;

// Calls rows(b0, b1) over consecutive row ranges covering every row. Ranges are
// cut at rows so that each holds about the same number of entries (a few 1-D
// rows are very long, 2-D rows short), several per thread so that stealing
// evens out the rest. Each row stays whole inside one range.
template <class Rows>
void for_row_ranges(const CsrLut& lut, Rows&& rows) {
    const std::uint64_t n_rows = lut.n_rows();
    if (n_rows == 0) return;
    const std::uint64_t* indptr = lut.indptr.data();
    const std::uint64_t entries = indptr[n_rows];
    const std::uint64_t threads = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::uint64_t parts = std::min<std::uint64_t>(n_rows, threads * 8);
    if (entries < kSerialEntries || parts <= 1 || threads == 1) {
        rows(std::uint64_t{0}, n_rows);
        return;
    }
    // First row of part k: the first whose start reaches k / parts of the entries.
    const auto first_row = [&](std::uint64_t k) -> std::uint64_t {
        if (k >= parts) return n_rows;
        const auto target = static_cast<std::uint64_t>(static_cast<unsigned __int128>(entries) * k / parts);
        return static_cast<std::uint64_t>(std::lower_bound(indptr, indptr + n_rows, target) - indptr);
    };
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, parts, 1),
        [&](const tbb::blocked_range<std::uint64_t>& r) {
            const std::uint64_t b0 = first_row(r.begin());
            const std::uint64_t b1 = first_row(r.end());
            if (b0 < b1) rows(b0, b1);
        },
        tbb::simple_partitioner());
}

// Calls body(b, sums) for every row b, rows spread over the current arena. With
// Norm false the corrections are not read (sums.norm is 0).
template <VarMode Var, bool Norm = true, class Body>
void for_each_row_sums(const CsrLut& lut, const PixelInputs& in, Body&& body) {
    const std::uint64_t* indptr = lut.indptr.data();
    const double* coef = lut.has_data ? lut.data.data() : nullptr;
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    const double* data = in.data.data();
    const double* corr = in.corrections.data();
    const double* var = (Var == VarMode::Array && in.variance) ? in.variance->data() : nullptr;
    if (Var == VarMode::Array && var == nullptr) throw InternalFault("variance requested without a variance array");
    with_lut_indices(lut, [&](const auto* idx) {
        auto run = [&]<bool Coef, bool Masked>() {
            for_row_ranges(lut, [&](std::uint64_t b0, std::uint64_t b1) {
                for (std::uint64_t b = b0; b != b1; ++b)
                    body(b, row_sums<Coef, Masked, Norm, Var>(idx, coef, mask, data, corr, var, indptr[b],
                                                              indptr[b + 1]));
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
