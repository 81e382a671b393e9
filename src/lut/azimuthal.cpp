#include "lut/azimuthal.h"


#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "lut/integrate_detail.h"

namespace kestoral {

namespace {

struct Sample {
    double coefficient;
    double datum;
    double value;
    double weight;
};

// Every test on the stored 64-bit values; "> 0" excludes both zeros.
template <bool Coef, bool Masked, class Idx>
inline bool sample_of(const Idx* idx, const double* coef, const std::uint8_t* mask, const double* data,
                      const double* corr, std::uint64_t e, std::uint64_t& p, Sample& s) {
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

struct Triple {
    double mean;
    double error;
    double spread;
};

constexpr std::uint64_t kPrefetch = 32;

// Value and weight of a sample, kept for the spread's second walk.
struct ValueWeight {
    double value;
    double weight;
};

// One walk over the row takes the pivot (the first sample's value) and every sum;
// the samples' values and weights are kept in `kept` so the spread's sum reads
// them back in the same order instead of testing and dividing again.
template <bool Coef, bool Masked, detail::VarMode Var, class Idx>
Triple row_stats(const Idx* idx, const double* coef, const std::uint8_t* mask, const double* data, const double* corr,
                 const double* var, std::uint64_t start, std::uint64_t end, std::vector<ValueWeight>& kept) {
    std::uint64_t p = 0;
    Sample s{};
    kept.clear();
    double pivot = 0.0;
    double sig = 0.0;
    double w_sum = 0.0;
    double dev = 0.0;
    double vs = 0.0;
    for (std::uint64_t e = start; e < end; ++e) {
        // The pixels of a row are scattered over the image and the tests below
        // keep few loads in flight: fetch ahead.
        if (e + kPrefetch < end) {
            const std::uint64_t ahead = idx[e + kPrefetch];
            detail::fetch_ahead(corr + ahead);
            detail::fetch_ahead(data + ahead);
        }
        if (!sample_of<Coef, Masked>(idx, coef, mask, data, corr, e, p, s)) continue;
        if (kept.empty()) pivot = s.value;
        kept.push_back({s.value, s.weight});
        sig += s.coefficient * s.datum;
        w_sum += s.weight;
        dev += (s.value - pivot) * s.weight;
        if constexpr (Var == detail::VarMode::Array) vs += (s.coefficient * s.coefficient) * var[p];
        if constexpr (Var == detail::VarMode::Poisson)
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
    const double error = Var != detail::VarMode::None ? std::sqrt(vs > 0.0 ? vs : 0.0) / w_sum : 0.0;
    const double ratio = q / w_sum;
    const double spread = std::sqrt(ratio > 0.0 ? ratio : 0.0);
    return {mean, error, spread};
}

template <class Body>
void dispatch(const CsrLut& lut, const PixelInputs& in, bool poisson, Body&& body) {
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    const double* var = in.variance ? in.variance->data() : nullptr;
    detail::dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef,
                                    auto masked) {
        const auto run = [&]<detail::VarMode Var>() {
            body([&](std::uint64_t start, std::uint64_t end, std::vector<ValueWeight>& kept) {
                return row_stats<has_coef(), masked(), Var>(idx, coef, m, in.data.data(), in.corrections.data(),
                                                            var, start, end, kept);
            });
        };
        if (poisson)
            run.template operator()<detail::VarMode::Poisson>();
        else if (var != nullptr)
            run.template operator()<detail::VarMode::Array>();
        else
            run.template operator()<detail::VarMode::None>();
    });
}

}  // namespace

std::optional<LutEntrySample> lut_entry_sample(const CsrLut& lut, const PixelInputs& in, std::uint64_t e) {
    check_lut_inputs(lut, in);
    if (e >= lut.n_entries())
        throw InternalFault("index out of bounds: the len is " + std::to_string(lut.n_entries()) +
                            " but the index is " + std::to_string(e));
    std::optional<LutEntrySample> out;
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    detail::dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef,
                                    auto masked) {
        std::uint64_t p = 0;
        Sample s{};
        if (sample_of<has_coef(), masked()>(idx, coef, m, in.data.data(), in.corrections.data(), e, p, s))
            out = LutEntrySample{p, s.coefficient, s.datum, s.value, s.weight};
    });
    return out;
}

std::tuple<double, double, double> bin_mean_error_std(const CsrLut& lut, const PixelInputs& in, std::uint64_t b) {
    check_lut_inputs(lut, in);
    if (b >= lut.n_rows()) throw InternalFault("bin index out of bounds: " + std::to_string(b));
    Triple t{};
    std::vector<ValueWeight> kept;
    dispatch(lut, in, false, [&](auto&& row) { t = row(lut.indptr[b], lut.indptr[b + 1], kept); });
    return {t.mean, t.error, t.spread};
}

namespace {

Integration1dOutput std_output(const CsrLut& lut, const PixelInputs& in, bool poisson) {
    check_lut_inputs(lut, in);
    const std::uint64_t n = lut.n_rows();
    std::vector<Triple> per_bin(n);
    dispatch(lut, in, poisson, [&](auto&& row) {
        detail::for_row_ranges(lut, [&](std::uint64_t b0, std::uint64_t b1) {
            std::vector<ValueWeight> kept;
            for (std::uint64_t b = b0; b != b1; ++b) per_bin[b] = row(lut.indptr[b], lut.indptr[b + 1], kept);
        });
    });
    const bool errors = poisson || in.variance.has_value();
    Integration1dOutput out;
    out.radial = bin_centres(lut);
    out.intensity.resize(n);
    out.azimuthal_std.emplace(n);
    if (errors) out.errors.emplace(n);
    for (std::uint64_t b = 0; b < n; ++b) {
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
