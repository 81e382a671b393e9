#pragma once
// The Poisson variance of a count.

namespace kestoral {

// max(x, 0) with NaN giving 0 and -0.0 giving +0.0, written out so no library
// maximum decides what a NaN gives.
inline double poisson_of(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace kestoral
