#pragma once
// Float-to-integer conversions of bin coordinates. A plain cast of an
// out-of-range or NaN value is undefined, so these clamp by hand: truncation
// toward zero, NaN gives 0, values beyond the range give the nearest bound.
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestoral {

inline std::uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;  // NaN, negatives and zeros
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

inline std::int64_t saturating_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Euclidean remainder of k by n (n > 0): always in 0 .. n - 1.
inline std::uint64_t euclid_rem(std::int64_t k, std::uint64_t n) {
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        const std::int64_t m = static_cast<std::int64_t>(n);
        std::int64_t r = k % m;
        if (r < 0) r += m;
        return static_cast<std::uint64_t>(r);
    }
    // n beyond the signed range: non-negative k is its own remainder, a negative k
    // wraps once.
    if (k >= 0) return static_cast<std::uint64_t>(k);
    return n - (static_cast<std::uint64_t>(-(k + 1)) + 1);
}

}  // namespace kestoral
