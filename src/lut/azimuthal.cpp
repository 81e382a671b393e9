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

// The sample of entry e (pixel p), and whether it counts: every test on the
// stored 64-bit values, "> 0" excluding both zeros. The tests are combined
// without branches; a sample that does not count is computed and dropped.
template <bool Coef, bool Masked>
inline bool sample_of(const double* coef, const std::uint8_t* mask, const double* data, const double* corr,
                      std::uint64_t e, std::uint64_t p, Sample& s) {
    const double k = corr[p];
    const double c = Coef ? coef[e] : 1.0;
    const double w = k * c;
    const double d = data[p];
    const double x = d / k;
    bool ok = std::isfinite(k) & (k > 0.0) & std::isfinite(w) & (w > 0.0) & std::isfinite(d) & std::isfinite(x);
    if constexpr (Coef) ok = ok & std::isfinite(c) & (c > 0.0);
    if constexpr (Masked) ok = ok & (mask[p] == 0);
    s = {c, d, x, w};
    return ok;
}

struct Triple {
    double mean;
    double error;
    double spread;
};

// Value and weight of a sample, kept for the spread's second walk.
struct ValueWeight {
    double value;
    double weight;
};

// One bin's first walk: the pivot (the first sample's value) and every sum; the
// samples' values and weights are kept so that the spread's sum reads them back
// in the same order instead of testing and dividing again.
struct StatsState {
    double pivot, sig, w_sum, dev, vs;
    std::uint64_t n;
    ValueWeight* kept;
    Triple result;
};

template <bool Coef, bool Masked, detail::VarMode Var>
struct StatsChain {
    using State = StatsState;
    // Bins one by one: in bands, every bin's kept samples together outgrow the
    // cache on large images and the walk slows down on many threads.
    static constexpr int kLanes = 1;
    const double* coef;
    const std::uint8_t* mask;
    const double* data;
    const double* corr;
    const double* var;
    std::vector<ValueWeight> kept[kLanes]{};

    void begin(State& s, int lane, std::uint64_t length) {
        if (kept[lane].size() < length) kept[lane].resize(length);
        s.kept = kept[lane].data();
    }
    void prefetch(std::uint64_t p) const {
        __builtin_prefetch(corr + p);
        __builtin_prefetch(data + p);
    }
    void add(State& st, std::uint64_t e, std::uint64_t p) const {
        Sample s;
        if (!sample_of<Coef, Masked>(coef, mask, data, corr, e, p, s)) return;
        if (st.n == 0) st.pivot = s.value;
        st.kept[st.n++] = {s.value, s.weight};
        st.sig = detail::add_to(st.sig, s.coefficient * s.datum);
        st.w_sum = detail::add_to(st.w_sum, s.weight);
        st.dev = detail::add_to(st.dev, (s.value - st.pivot) * s.weight);
        if constexpr (Var == detail::VarMode::Array)
            st.vs = detail::add_to(st.vs, (s.coefficient * s.coefficient) * var[p]);
        if constexpr (Var == detail::VarMode::Poisson)
            st.vs = detail::add_to(st.vs, (s.coefficient * s.coefficient) * (s.datum > 0.0 ? s.datum : 0.0));
    }
    // The spread's sums of the band, in lockstep like the first walk.
    void finish_band(State* st, int lanes) const {
        double offset[kLanes];
        double q[kLanes];
        std::uint64_t common = st[0].n;
        for (int g = 0; g < lanes; ++g) {
            offset[g] = st[g].dev / st[g].w_sum;
            q[g] = -0.0;
            common = std::min(common, st[g].n);
        }
        const auto step = [&](int g, std::uint64_t i) {
            const double delta = (st[g].kept[i].value - st[g].pivot) - offset[g];
            q[g] = detail::add_to(q[g], (st[g].kept[i].weight * delta) * delta);
        };
        for (std::uint64_t i = 0; i < common; ++i)
            for (int g = 0; g < lanes; ++g) step(g, i);
        for (int g = 0; g < lanes; ++g) {
            for (std::uint64_t i = common; i < st[g].n; ++i) step(g, i);
            const State& s = st[g];
            if (s.n == 0) {
                st[g].result = {0.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
                continue;
            }
            const double mean = s.sig / s.w_sum;
            const double error = Var != detail::VarMode::None ? std::sqrt(s.vs > 0.0 ? s.vs : 0.0) / s.w_sum : 0.0;
            const double ratio = q[g] / s.w_sum;
            st[g].result = {mean, error, std::sqrt(ratio > 0.0 ? ratio : 0.0)};
        }
    }
};

// Calls body(walk) with walk(b0, b1, done) walking rows [b0, b1) of the table
// and handing done(b, triple) every row's result.
template <class Body>
void dispatch_stats(const CsrLut& lut, const PixelInputs& in, bool poisson, Body&& body) {
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    const double* var = in.variance ? in.variance->data() : nullptr;
    detail::dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef,
                                    auto masked) {
        const auto run = [&]<detail::VarMode Var>() {
            body([&](std::uint64_t b0, std::uint64_t b1, auto&& done) {
                StatsChain<has_coef(), masked(), Var> chain{coef, m, in.data.data(), in.corrections.data(), var};
                detail::walk_rows(chain, idx, lut.indptr.data(), b0, b1,
                                  [&](std::uint64_t b, const StatsState& s) { done(b, s.result); });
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
        const std::uint64_t p = idx[e];
        Sample s;
        if (sample_of<has_coef(), masked()>(coef, m, in.data.data(), in.corrections.data(), e, p, s))
            out = LutEntrySample{p, s.coefficient, s.datum, s.value, s.weight};
    });
    return out;
}

std::tuple<double, double, double> bin_mean_error_std(const CsrLut& lut, const PixelInputs& in, std::uint64_t b) {
    check_lut_inputs(lut, in);
    if (b >= lut.n_rows()) throw InternalFault("bin index out of bounds: " + std::to_string(b));
    Triple t{};
    dispatch_stats(lut, in, false, [&](auto&& walk) { walk(b, b + 1, [&](std::uint64_t, const Triple& r) { t = r; }); });
    return {t.mean, t.error, t.spread};
}

namespace {

Integration1dOutput std_output(const CsrLut& lut, const PixelInputs& in, bool poisson) {
    check_lut_inputs(lut, in);
    const std::uint64_t n = lut.n_rows();
    std::vector<Triple> per_bin(n);
    dispatch_stats(lut, in, poisson, [&](auto&& walk) {
        detail::for_row_ranges(lut, [&](std::uint64_t b0, std::uint64_t b1) {
            walk(b0, b1, [&](std::uint64_t b, const Triple& r) { per_bin[b] = r; });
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
