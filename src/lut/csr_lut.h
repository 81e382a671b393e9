#pragma once
// Pixel-to-bin tables in compressed sparse rows.
#include <cstdint>
#include <vector>

#include "frame.h"

namespace kestoral {

// Pixel indices are stored in 32 bits whenever every index of the image fits.
inline constexpr std::uint64_t kNarrowIndexLimit = std::uint64_t{1} << 32;
inline bool narrow_indices_fit(std::uint64_t n_pixels) { return n_pixels <= kNarrowIndexLimit; }

// Entry arrays are filled right after sizing; zeroing them first would only
// fault their pages in on one thread.
template <class T>
using EntryArray = std::vector<T, UninitializedAllocator<T>>;

struct CsrLut {
    std::vector<std::uint64_t> indptr;     // rows + 1 row starts
    EntryArray<std::uint32_t> indices32;  // used when narrow_indices_fit(n_pixels)
    EntryArray<std::uint64_t> indices64;  // used otherwise
    EntryArray<double> data;              // coefficients; meaningful only when has_data
    bool has_data = false;                 // false: every coefficient is 1
    // 1-D tables: lower edge of bin 0 and bin width, in the key's radial unit.
    double origin = 0.0;
    double bin_width = 0.0;
    // 2-D tables: row r + n_radial * a is radial bin r of azimuthal bin a.
    std::uint64_t n_radial = 0;
    std::uint64_t n_azimuthal = 0;
    // Pixels of the image the table was built for; every index is below it.
    std::uint64_t n_pixels = 0;
    // Per bin, the weight of this table's sums in the multi-detector merge: the
    // pixels' worth the bin holds over its coefficient sum, 0 for an empty bin.
    // Per-bin normalised tables hold about 1 in every bin they touch, so without
    // it detectors would weigh alike in a bin whatever they cover. Empty: every
    // coefficient is a whole pixel (counting).
    std::vector<double> merge_scale;

    std::uint64_t n_rows() const { return indptr.empty() ? 0 : indptr.size() - 1; }
    bool narrow() const { return narrow_indices_fit(n_pixels); }
    std::uint64_t n_entries() const { return narrow() ? indices32.size() : indices64.size(); }
    std::uint64_t index(std::uint64_t entry) const { return narrow() ? indices32[entry] : indices64[entry]; }
    // Heap bytes held by the table.
    std::uint64_t byte_size() const {
        return indptr.size() * sizeof(std::uint64_t) + indices32.size() * sizeof(std::uint32_t) +
               indices64.size() * sizeof(std::uint64_t) + (data.size() + merge_scale.size()) * sizeof(double);
    }
};

// Sets the merge scales from the pixels' worth of every bin (the sum, in entry
// order, of each entry's share of its pixel) and the stored coefficients.
void set_merge_scale(CsrLut& lut, std::vector<double> pixel_equivalents);

// The merge scale of every bin, also for tables that store none.
std::vector<double> merge_scales(const CsrLut& lut);

// Calls f with a pointer to the table's index array, typed by its width, so that
// hot loops are compiled once per width.
template <class F>
decltype(auto) with_lut_indices(const CsrLut& lut, F&& f) {
    if (lut.narrow()) return f(lut.indices32.data());
    return f(lut.indices64.data());
}

}  // namespace kestoral
