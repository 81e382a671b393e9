#include "math/min_max.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cmath>

#include "error.h"

namespace kestoral {

namespace {

// Extremes of the non-NaN values of a run; the first occurrence wins ties, as in
// a serial strict-comparison scan.
struct Extremes {
    bool any = false;
    double lo = 0.0;
    double hi = 0.0;

    void add(double x) {
        if (std::isnan(x)) return;
        if (!any) {
            any = true;
            lo = hi = x;
            return;
        }
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    // `later` covers values after this run's.
    void join(const Extremes& later) {
        if (!later.any) return;
        if (!any) {
            *this = later;
            return;
        }
        if (later.lo < lo) lo = later.lo;
        if (later.hi > hi) hi = later.hi;
    }
};

constexpr std::size_t kParallelFrom = 1 << 16;

}  // namespace

std::pair<double, double> min_max(std::span<const double> values) {
    if (values.empty()) throw ValueError("cannot take the range of an empty array");
    if (std::isnan(values[0])) return {values[0], values[0]};  // a NaN seed is never replaced
    if (values.size() < kParallelFrom) {
        double lo = values[0];
        double hi = values[0];
        for (std::size_t i = 1; i < values.size(); ++i) {
            const double x = values[i];
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        return {lo, hi};
    }
    // With a non-NaN seed the strict scan keeps the first occurrence of the
    // extremes of the non-NaN values, which an ordered reduction reproduces.
    const Extremes all = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, values.size(), 8192), Extremes{},
        [&](const tbb::blocked_range<std::size_t>& r, Extremes acc) {
            Extremes run;
            for (std::size_t i = r.begin(); i != r.end(); ++i) run.add(values[i]);
            acc.join(run);
            return acc;
        },
        [](Extremes left, const Extremes& right) {
            left.join(right);
            return left;
        });
    return {all.lo, all.hi};
}

}  // namespace kestoral
