#pragma once
// Per-bin sums of an image handed over a strip of rows at a time, in row order,
// each strip walked while it is still in cache: the whole image is never written
// to memory and read back. Every bin carries its sums from strip to strip and
// adds its entries in entry order, so the results have the bits of the
// whole-image walk.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lut/csr_lut.h"
#include "lut/integrate.h"

namespace kestoral {

// Where every bin's entries pass from one strip of rows to the next.
struct LutStrips {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t rows_per_strip = 0;
    std::uint64_t n_strips = 0;
    std::uint64_t n_bins = 0;
    // First entry of bin b in strip s or later: starts[s * n_bins + b], s in [0, n_strips].
    std::vector<std::uint64_t> starts;
    // Bins with entries in strip s: [active[2 s], active[2 s + 1]).
    std::vector<std::uint64_t> active;

    std::uint64_t strip_rows(std::uint64_t s) const {
        return s + 1 < n_strips ? rows_per_strip : rows - s * rows_per_strip;
    }
};

// Null unless the table is one for rows * cols pixels whose every bin lists its
// pixels in ascending order, and the index stays small beside the table.
std::shared_ptr<const LutStrips> make_lut_strips(const CsrLut& lut, std::uint64_t rows, std::uint64_t cols,
                                                 std::uint64_t rows_per_strip);

class StripSums1d {
public:
    // The table, its strips and the mask must outlive this.
    StripSums1d(const CsrLut& lut, const LutStrips& strips, std::optional<std::span<const std::uint8_t>> mask,
                bool poisson);

    // Adds strip `s`, the one after the strip added last (0 after construction or
    // restart): its rows of pixels, row-major.
    void add_strip(std::uint64_t s, std::span<const double> pixels);

    // Once every strip is in: what apply_lut1d_normalized (with `poisson`,
    // apply_lut1d_poisson_normalized) gives for the whole image.
    Integration1dOutput finish(std::span<const double> norms) const;

    // Clears the sums for the next image.
    void restart();

private:
    const CsrLut& lut_;
    const LutStrips& strips_;
    const std::uint8_t* mask_;
    bool poisson_;
    std::vector<double> signal_;
    std::vector<double> var_;
};

}  // namespace kestoral
