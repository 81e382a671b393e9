#pragma once
// The row walk of the azimuthal spread: which entries give a sample, and a row's
// mean, error and weighted spread from its samples.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "lut/integrate_detail.h"

namespace kestoral::detail {

struct SpreadSample {
    double coefficient;
    double datum;
    double value;
    double weight;
};

// Every test on the stored 64-bit values; "> 0" excludes both zeros.
template <bool Coef, bool Masked, class Idx>
inline bool sample_of(const Idx* idx, const double* coef, const std::uint8_t* mask, const double* data,
                      const double* corr, std::uint64_t e, std::uint64_t& p, SpreadSample& s) {
    p = idx[e];
    if constexpr (Masked) {
        if (mask[p] != 0) return false;
    }
    const double k = corr[p];
    if (!(std::isfinite(k) && k > 0.0)) return false;
    double c = 1.0;
    if constexpr (Coef) {
        c = coef[e];
        if (!(std::isfinite(c) && c > 0.0)) return false;
    }
    const double w = k * c;
    if (!(std::isfinite(w) && w > 0.0)) return false;
    const double d = data[p];
    if (!std::isfinite(d)) return false;
    const double x = d / k;
    if (!std::isfinite(x)) return false;
    s = {c, d, x, w};
    return true;
}

struct SpreadStats {
    double mean;
    double error;
    double spread;
};

constexpr std::uint64_t kSpreadPrefetch = 32;

// Value and weight of a sample, kept for the spread's second walk.
struct ValueWeight {
    double value;
    double weight;
};

// One walk over the row takes the pivot (the first sample's value) and every sum;
// the samples' values and weights are kept in `kept` so the spread's sum reads
// them back in the same order instead of testing and dividing again.
template <bool Coef, bool Masked, VarMode Var, class Idx>
SpreadStats row_stats(const Idx* idx, const double* coef, const std::uint8_t* mask, const double* data,
                      const double* corr, const double* var, std::uint64_t start, std::uint64_t end,
                      std::vector<ValueWeight>& kept) {
    std::uint64_t p = 0;
    SpreadSample s{};
    kept.clear();
    double pivot = 0.0;
    double sig = 0.0;
    double w_sum = 0.0;
    double dev = 0.0;
    double vs = 0.0;
    for (std::uint64_t e = start; e < end; ++e) {
        // The pixels of a row are scattered over the image and the tests below
        // keep few loads in flight: fetch ahead.
        if (e + kSpreadPrefetch < end) {
            const std::uint64_t ahead = idx[e + kSpreadPrefetch];
            fetch_ahead(corr + ahead);
            fetch_ahead(data + ahead);
        }
        if (!sample_of<Coef, Masked>(idx, coef, mask, data, corr, e, p, s)) continue;
        if (kept.empty()) pivot = s.value;
        kept.push_back({s.value, s.weight});
        sig += s.coefficient * s.datum;
        w_sum += s.weight;
        dev += (s.value - pivot) * s.weight;
        if constexpr (Var == VarMode::Array) vs += (s.coefficient * s.coefficient) * var[p];
        if constexpr (Var == VarMode::Poisson)
            vs += (s.coefficient * s.coefficient) * (s.datum > 0.0 ? s.datum : 0.0);
    }
    if (kept.empty()) return {0.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
    const double offset = dev / w_sum;
    double q = -0.0;
    for (const ValueWeight& k : kept) {
        const double delta = (k.value - pivot) - offset;
        q += (k.weight * delta) * delta;
    }
    const double mean = sig / w_sum;
    const double error = Var != VarMode::None ? std::sqrt(vs > 0.0 ? vs : 0.0) / w_sum : 0.0;
    const double ratio = q / w_sum;
    const double spread = std::sqrt(ratio > 0.0 ? ratio : 0.0);
    return {mean, error, spread};
}

// Runs body(row) with row(start, end, kept) the statistics of the entries start to end,
// the walk chosen once for the table's index width, coefficients, mask and variance.
template <class Body>
void dispatch_spread(const CsrLut& lut, const PixelInputs& in, bool poisson, Body&& body) {
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    const double* var = in.variance ? in.variance->data() : nullptr;
    dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef, auto masked) {
        const auto run = [&]<VarMode Var>() {
            body([&](std::uint64_t start, std::uint64_t end, std::vector<ValueWeight>& kept) {
                return row_stats<has_coef(), masked(), Var>(idx, coef, m, in.data.data(), in.corrections.data(),
                                                            var, start, end, kept);
            });
        };
        if (poisson)
            run.template operator()<VarMode::Poisson>();
        else if (var != nullptr)
            run.template operator()<VarMode::Array>();
        else
            run.template operator()<VarMode::None>();
    });
}

}  // namespace kestoral::detail
