#pragma once
// Row walks shared by the per-bin appliers.
//
// Every bin is its own chain of additions in entry order, so a bin summed alone
// would wait on one addition per entry and fetch its pixels from all over the
// image. A band of consecutive bins is therefore walked in lockstep: entry i of
// every bin of the band, then entry i + 1. The chains are independent, so their
// additions overlap, and neighbouring bins (whose entries are in pixel order)
// reach the same part of the image together, so its cache lines are fetched once
// for the band. Each bin still adds its own entries in entry order: the sums keep
// every bit whatever the band.
//
// Masks, coefficients and what is summed are decided once per call (`dispatch`),
// so the per-entry step carries no test of any of them.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "lut/integrate.h"
#include "math/poisson.h"

namespace kestoral::detail {

struct RowSums {
    double signal = 0.0;
    double norm = 0.0;
    double var = 0.0;
};

// A bin's mean and variance of the mean from its sums; an empty bin is 0.
inline double finish_mean(const RowSums& s) { return s.norm == 0.0 ? 0.0 : s.signal / s.norm; }
inline double finish_variance(const RowSums& s) { return s.norm == 0.0 ? 0.0 : s.var / (s.norm * s.norm); }

// How a row walk reads a pixel's variance.
enum class VarMode { None, Array, Poisson };

using kestoral::poisson_of;

// Bins walked in lockstep, how many entries ahead of the walk each bin's pixels
// are fetched, and the shortest rows worth a band (measured on 2048² tables with
// a fresh image on every call: wider bands spill their chains out of registers,
// and nearer fetches leave the walk waiting on memory).
inline constexpr int kBand = 4;
inline constexpr std::uint64_t kAhead = 128;
inline constexpr std::uint64_t kBandLength = 512;

// Brings a pixel's line towards the core ahead of its use, into the outer caches
// only: the walk reaches it within a few hundred entries, and the first level's
// few slots for pending lines are what a walk of scattered pixels runs short of
// (measured: a fifth off fresh-frame walks).
inline void fetch_ahead(const void* p) { __builtin_prefetch(p, 0, 1); }

// Calls f(idx, coef, mask, Coef, Masked) with the table's index array typed by
// its width and the two flags as std::bool_constant, so that hot loops are
// compiled once per combination.
template <class F>
decltype(auto) dispatch(const CsrLut& lut, const std::uint8_t* mask, F&& f) {
    const double* coef = lut.has_data ? lut.data.data() : nullptr;
    return with_lut_indices(lut, [&](const auto* idx) -> decltype(auto) {
        if (coef != nullptr) {
            if (mask != nullptr) return f(idx, coef, mask, std::true_type{}, std::true_type{});
            return f(idx, coef, mask, std::true_type{}, std::false_type{});
        }
        if (mask != nullptr) return f(idx, coef, mask, std::false_type{}, std::true_type{});
        return f(idx, coef, mask, std::false_type{}, std::false_type{});
    });
}

// acc + x where a NaN already summed keeps its bits over a NaN addend, as the
// plain loop `acc += x` gives them. The compiler may swap the operands of a bare
// addition, and x86 keeps the first operand's NaN: there one instruction fixes
// the order; elsewhere a test does.
inline double add_to(double acc, double x) {
#if defined(__x86_64__) && defined(__AVX__)
    double sum;
    asm("vaddsd %2, %1, %0" : "=x"(sum) : "x"(acc), "x"(x));
    return sum;
#elif defined(__x86_64__)
    asm("addsd %1, %0" : "+x"(acc) : "x"(x));
    return acc;
#else
    return acc != acc ? acc : acc + x;
#endif
}

// A masked entry leaves the chain as it was: the step is computed and dropped,
// which keeps the bits of a skip without a branch on the mask.
template <bool Masked>
inline double keep_unless_masked(const std::uint8_t* mask, std::uint64_t p, double before, double after) {
    if constexpr (Masked) return mask[p] != 0 ? before : after;
    return after;
}

// acc + w * x (acc + x without coefficients) unless the pixel is masked.
template <bool Coef, bool Masked>
inline void add_term(double& acc, const std::uint8_t* mask, std::uint64_t p, double w, double x) {
    const double sum = add_to(acc, Coef ? w * x : x);
    acc = keep_unless_masked<Masked>(mask, p, acc, sum);
}

// One bin's sums: c * data, c * corrections and the variance term, each added in
// entry order. Sums switched off stay 0 and their arrays are not read.
template <bool Coef, bool Masked, bool Signal, bool Norm, VarMode Var>
struct SumsChain {
    using State = RowSums;
    const double* coef;
    const std::uint8_t* mask;
    const double* data;
    const double* corr;
    const double* var;

    void prefetch(std::uint64_t p) const {
        if constexpr (Signal || Var == VarMode::Poisson) fetch_ahead(data + p);
        if constexpr (Norm) fetch_ahead(corr + p);
        if constexpr (Var == VarMode::Array) fetch_ahead(var + p);
    }
    void add(RowSums& r, std::uint64_t e, std::uint64_t p) const {
        const double c = Coef ? coef[e] : 1.0;
        if constexpr (Signal) add_term<Coef, Masked>(r.signal, mask, p, c, data[p]);
        if constexpr (Norm) add_term<Coef, Masked>(r.norm, mask, p, c, corr[p]);
        if constexpr (Var != VarMode::None)
            add_term<Coef, Masked>(r.var, mask, p, c * c, Var == VarMode::Array ? var[p] : poisson_of(data[p]));
    }
};

// Images read together through one table, in the same bands and as far ahead
// as one image. Beyond two images the gathers outrun what the processor keeps
// in flight (measured).
inline constexpr int kMaxFrames = 2;

template <int K>
struct FramesSums {
    double signal[K];
    double var[K];
};

// The signal and Poisson variance sums of one bin for K images of one shape, each
// image its own chain in entry order, exactly as SumsChain adds them for that
// image alone: the table is read once for all K.
template <int K, bool Coef, bool Masked, VarMode Var>
struct FramesChain {
    static_assert(Var != VarMode::Array);
    using State = FramesSums<K>;
    const double* coef;
    const std::uint8_t* mask;
    const double* const* data;  // K images

    void prefetch(std::uint64_t p) const {
        for (int k = 0; k < K; ++k) fetch_ahead(data[k] + p);
    }
    void add(State& r, std::uint64_t e, std::uint64_t p) const {
        const double c = Coef ? coef[e] : 1.0;
        for (int k = 0; k < K; ++k) {
            const double x = data[k][p];
            add_term<Coef, Masked>(r.signal[k], mask, p, c, x);
            if constexpr (Var == VarMode::Poisson) add_term<Coef, Masked>(r.var[k], mask, p, c * c, poisson_of(x));
        }
    }
};

// Walks the G rows b, b + 1, ... in lockstep over their common length, then
// finishes each alone, and hands every row's state to done(row, state).
template <int G, std::uint64_t Ahead = kAhead, class Chain, class Idx, class Done>
inline void walk_band(Chain& chain, const Idx* idx, const std::uint64_t* indptr, std::uint64_t b, Done&& done) {
    using State = typename Chain::State;
    State state[G]{};
    std::uint64_t start[G];
    std::uint64_t common = indptr[b + 1] - indptr[b];
    for (int g = 0; g < G; ++g) {
        start[g] = indptr[b + g];
        common = std::min(common, indptr[b + g + 1] - start[g]);
    }
    const std::uint64_t fetched = common > Ahead ? common - Ahead : 0;
    std::uint64_t i = 0;
    for (; i < fetched; ++i) {
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const std::uint64_t e = start[g] + i;
            chain.prefetch(idx[e + Ahead]);
            chain.add(state[g], e, idx[e]);
        }
    }
    for (; i < common; ++i) {
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) chain.add(state[g], start[g] + i, idx[start[g] + i]);
    }
    for (int g = 0; g < G; ++g) {
        const std::uint64_t end = indptr[b + g + 1];
        for (std::uint64_t e = start[g] + common; e < end; ++e) chain.add(state[g], e, idx[e]);
    }
    for (int g = 0; g < G; ++g) done(b + g, state[g]);
}

// One row alone, in entry order, each entry's pixel fetched Ahead entries
// ahead; short rows follow each other, so the fetches run on across row ends up
// to `fetch_end`, the end of the entries being walked.
template <std::uint64_t Ahead = kAhead, class Chain, class Idx, class Done>
inline void walk_one(Chain& chain, const Idx* idx, const std::uint64_t* indptr, std::uint64_t b,
                     std::uint64_t fetch_end, Done&& done) {
    typename Chain::State state{};
    const std::uint64_t end = indptr[b + 1];
    const std::uint64_t fetched = std::min(end, fetch_end > Ahead ? fetch_end - Ahead : 0);
    std::uint64_t e = indptr[b];
    for (; e < fetched; ++e) {
        chain.prefetch(idx[e + Ahead]);
        chain.add(state, e, idx[e]);
    }
    for (; e < end; ++e) chain.add(state, e, idx[e]);
    done(b, state);
}

// Walks rows [b0, b1) in bands of Band rows where the band's rows all hold at
// least kBandLength entries; other rows one by one, where the processor
// already overlaps the chains of consecutive short rows by itself.
template <int Band = kBand, std::uint64_t Ahead = kAhead, class Chain, class Idx, class Done>
inline void walk_rows(Chain& chain, const Idx* idx, const std::uint64_t* indptr, std::uint64_t b0,
                      std::uint64_t b1, Done&& done) {
    const std::uint64_t fetch_end = indptr[b1];
    std::uint64_t b = b0;
    for (; b + Band <= b1; b += Band) {
        bool long_rows = true;
        for (int g = 0; g < Band; ++g) long_rows &= indptr[b + g + 1] - indptr[b + g] >= kBandLength;
        if (long_rows) {
            walk_band<Band, Ahead>(chain, idx, indptr, b, done);
        } else {
            for (int g = 0; g < Band; ++g) walk_one<Ahead>(chain, idx, indptr, b + g, fetch_end, done);
        }
    }
    for (; b < b1; ++b) walk_one<Ahead>(chain, idx, indptr, b, fetch_end, done);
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

// Calls done(b, sums) for every row b, rows spread over the current arena. With
// Signal or Norm false that sum is not taken (stays 0) and its array not read.
template <VarMode Var, bool Signal, bool Norm, class Done>
void for_each_row_sums(const CsrLut& lut, const PixelInputs& in, Done&& done) {
    const std::uint64_t* indptr = lut.indptr.data();
    const std::uint8_t* mask = in.mask ? in.mask->data() : nullptr;
    const double* var = (Var == VarMode::Array && in.variance) ? in.variance->data() : nullptr;
    if (Var == VarMode::Array && var == nullptr) throw InternalFault("variance requested without a variance array");
    dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef, auto masked) {
        const SumsChain<has_coef(), masked(), Signal, Norm, Var> chain{coef, m, in.data.data(),
                                                                       in.corrections.data(), var};
        for_row_ranges(lut, [&](std::uint64_t b0, std::uint64_t b1) { walk_rows(chain, idx, indptr, b0, b1, done); });
    });
}

// Calls done(b, sums) with the FramesSums<K> of every row b for the K images
// `data`, rows spread over the current arena.
template <int K, VarMode Var, class Done>
void for_each_row_frames(const CsrLut& lut, const double* const* data, const std::uint8_t* mask, Done&& done) {
    const std::uint64_t* indptr = lut.indptr.data();
    dispatch(lut, mask, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef, auto masked) {
        const FramesChain<K, has_coef(), masked(), Var> chain{coef, m, data};
        for_row_ranges(lut, [&](std::uint64_t b0, std::uint64_t b1) {
            walk_rows(chain, idx, indptr, b0, b1, done);
        });
    });
}

}  // namespace kestoral::detail
