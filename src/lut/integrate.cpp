/*
 * Applies a CSR table to one image, or to a few images, to get per-bin means, errors or raw sums.
 * Each public applier first checks the table and the input lengths. It then runs a row walk from
 * integrate_detail that yields each row's signal, normalisation and variance sums, and finishes
 * each bin from those sums. One family sums the normalisation from the corrections during the
 * walk. The *_normalized family instead takes per-bin norms computed earlier by lut_normalizations
 * and never reads the corrections. apply_lut1d_normalized_frames walks the table once for up to
 * kMaxFrames images at a time.
 */
#include "lut/integrate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "error.h"
#include "lut/integrate_detail.h"
#include "pool.h"

namespace kestoral {

namespace {

// Only a lower bound: longer arrays pass, since the table only reads pixels below n_pixels.
void require_length(const char* what, std::size_t have, std::uint64_t need) {
    if (have < need)
        throw InternalFault(std::string("index out of bounds: ") + what + " holds " + std::to_string(have) +
                            " values, the table addresses " + std::to_string(need));
}

PixelInputs inputs(std::span<const double> data, const CsrLut& lut,
                   std::optional<std::span<const std::uint8_t>> mask, std::span<const double> corrections,
                   std::optional<std::span<const double>> variance) {
    PixelInputs in{data, corrections, mask, variance};
    check_lut_inputs(lut, in);
    return in;
}

// Checks the table's own structure before any pixel is read. For 5 entries, row starts {0,2,2,5}
// pass, {1,2,2,5} and {0,2,2,4} fail the cover check, and {0,3,2,5} fails the order check.
void check_table(const CsrLut& lut) {
    if (lut.indptr.empty()) throw InternalFault("table without row starts");
    const std::uint64_t entries = lut.n_entries();
    if (lut.indptr.front() != 0 || lut.indptr.back() != entries)
        equality_fault("table row starts do not cover its entries", lut.indptr.back(), entries);
    for (std::size_t b = 1; b < lut.indptr.size(); ++b)
        if (lut.indptr[b] < lut.indptr[b - 1]) throw InternalFault("table row starts decrease");
    if (lut.has_data && lut.data.size() != entries)
        equality_fault("table coefficients do not match its entries", lut.data.size(), entries);
}

// The inputs of an applier given the normalisations: the corrections are not read.
PixelInputs inputs_with_norms(std::span<const double> data, const CsrLut& lut,
                              std::optional<std::span<const std::uint8_t>> mask, std::span<const double> norms) {
    // The table is checked first so that n_rows and n_entries can be relied on below.
    check_table(lut);
    if (norms.size() != lut.n_rows())
        equality_fault("normalisations do not match the table's rows", norms.size(), lut.n_rows());
    // Corrections stay empty and no variance is set, so only walks that take the norms from the
    // caller can use these inputs.
    PixelInputs in{data, {}, mask, std::nullopt};
    // A table with no entries reads no pixel, so the data and mask may have any length.
    if (lut.n_entries() == 0) return in;
    require_length("data", data.size(), lut.n_pixels);
    if (mask) require_length("mask", mask->size(), lut.n_pixels);
    return in;
}

}  // namespace

// Checks the table, then that every array the walk can read covers all n_pixels.
void check_lut_inputs(const CsrLut& lut, const PixelInputs& in) {
    check_table(lut);
    if (lut.n_entries() == 0) return;
    require_length("data", in.data.size(), lut.n_pixels);
    require_length("corrections", in.corrections.size(), lut.n_pixels);
    if (in.mask) require_length("mask", in.mask->size(), lut.n_pixels);
    if (in.variance) require_length("variance", in.variance->size(), lut.n_pixels);
}

std::vector<double> bin_centres(const CsrLut& lut) {
    const std::uint64_t n = lut.n_rows();
    std::vector<double> centres(n);
    // With a bin width of 0.5 and an origin of 1.0, bin 2 is centred at 2.25.
    for (std::uint64_t i = 0; i < n; ++i) centres[i] = (static_cast<double>(i) + 0.5) * lut.bin_width + lut.origin;
    return centres;
}

// Negative variances, from rounding, and NaN both fail v > 0.0 and give an error of 0.
double error_from_variance(double v) { return std::sqrt(v > 0.0 ? v : 0.0); }

namespace {

using detail::finish_mean;
using detail::finish_variance;

// Runs the row walk that sums the normalisations, or, with `norms`, the one
// that takes them from there and never reads the corrections.
template <detail::VarMode Var, class Body>
void row_sums_with(const CsrLut& lut, const PixelInputs& in, const double* norms, Body&& body) {
    // Without norms, the walk sums each row's normalisation itself from the corrections.
    if (norms == nullptr) {
        detail::for_each_row_sums<Var, true, true>(lut, in, body);
        return;
    }
    // This walk skips the normalisation sum; each row's norm is set from norms[b] before body sees
    // it.
    detail::for_each_row_sums<Var, true, false>(lut, in, [&](std::uint64_t b, detail::RowSums s) {
        // s is a copy of the row's sums, so overwriting its norm touches nothing in the walk.
        s.norm = norms[b];
        body(b, s);
    });
}

// Bin b's mean and, with `errors`, its error from the bin's sums.
inline void finish_bin(std::uint64_t b, const detail::RowSums& s, std::vector<double>& intensity,
                       std::vector<double>* errors) {
    intensity[b] = finish_mean(s);
    if (errors != nullptr) (*errors)[b] = error_from_variance(finish_variance(s));
}

// Means only, with no variance sums; norms is null unless the caller has precomputed them.
std::vector<double> means(const CsrLut& lut, const PixelInputs& in, const double* norms = nullptr) {
    std::vector<double> out(lut.n_rows());
    row_sums_with<detail::VarMode::None>(
        lut, in, norms, [&](std::uint64_t b, const detail::RowSums& s) { finish_bin(b, s, out, nullptr); });
    return out;
}

// Outputs of 128 KiB and more are where the C allocator starts mapping and trimming.
constexpr std::uint64_t kLargeOutput = 16384;

// Means and errors, with the variance taken from a variance array or from the data as Poisson,
// depending on Var.
template <detail::VarMode Var>
std::pair<std::vector<double>, std::vector<double>> means_and_errors(const CsrLut& lut, const PixelInputs& in,
                                                                     const double* norms = nullptr) {
    const std::uint64_t n = lut.n_rows();
    std::vector<double> intensity;
    std::vector<double> errors;
    // Large outputs are sized in parallel, so the pair usually comes from two
    // threads' heaps: freed together at the top of one heap, the C allocator
    // would hand them back to the system and fault them in again on every call.
    if (n >= kLargeOutput) {
        invoke_in_parallel([&] { intensity.resize(n); }, [&] { errors.resize(n); });
    } else {
        intensity.resize(n);
        errors.resize(n);
    }
    row_sums_with<Var>(lut, in, norms,
                       [&](std::uint64_t b, const detail::RowSums& s) { finish_bin(b, s, intensity, &errors); });
    return {std::move(intensity), std::move(errors)};
}

// Raw per-bin sums for a caller to combine further, with bin centres as the radial axis.
template <detail::VarMode Var>
RawSums1d raw_sums(const CsrLut& lut, const PixelInputs& in, const double* norms = nullptr) {
    RawSums1d out;
    const std::uint64_t n = lut.n_rows();
    out.signal.resize(n);
    out.normalization.resize(n);
    // variance is filled only when the walk computes one; otherwise it stays unset.
    if constexpr (Var != detail::VarMode::None) out.variance.emplace(n);
    row_sums_with<Var>(lut, in, norms, [&](std::uint64_t b, const detail::RowSums& s) {
        out.signal[b] = s.signal;
        out.normalization[b] = s.norm;
        if constexpr (Var != detail::VarMode::None) (*out.variance)[b] = s.var;
    });
    out.radial = bin_centres(lut);
    return out;
}

}  // namespace

// 1-D means with no errors, and normalisations summed from the corrections.
Integration1dOutput apply_lut1d(std::span<const double> data, const CsrLut& lut,
                                std::optional<std::span<const std::uint8_t>> mask,
                                std::span<const double> corrections) {
    const PixelInputs in = inputs(data, lut, mask, corrections, std::nullopt);
    Integration1dOutput out;
    out.intensity = means(lut, in);
    out.radial = bin_centres(lut);
    return out;
}

// Errors come from the caller's per-pixel variance array, which must also cover n_pixels.
Integration1dOutput apply_lut1d_with_variance(std::span<const double> data, std::span<const double> variance,
                                              const CsrLut& lut, std::optional<std::span<const std::uint8_t>> mask,
                                              std::span<const double> corrections) {
    const PixelInputs in = inputs(data, lut, mask, corrections, variance);
    Integration1dOutput out;
    auto [intensity, errors] = means_and_errors<detail::VarMode::Array>(lut, in);
    out.intensity = std::move(intensity);
    out.errors = std::move(errors);
    out.radial = bin_centres(lut);
    return out;
}

// 2-D means, indexed as row r + n_radial * a; no radial axis is attached.
Integration2dOutput apply_lut2d(std::span<const double> data, const CsrLut& lut,
                                std::optional<std::span<const std::uint8_t>> mask,
                                std::span<const double> corrections) {
    const PixelInputs in = inputs(data, lut, mask, corrections, std::nullopt);
    Integration2dOutput out;
    out.intensity = means(lut, in);
    return out;
}

// Raw sums with no variance.
RawSums1d apply_lut1d_raw(std::span<const double> data, const CsrLut& lut,
                          std::optional<std::span<const std::uint8_t>> mask, std::span<const double> corrections) {
    return raw_sums<detail::VarMode::None>(lut, inputs(data, lut, mask, corrections, std::nullopt));
}

RawSums1d apply_lut1d_raw_with_variance(std::span<const double> data, std::span<const double> variance,
                                        const CsrLut& lut, std::optional<std::span<const std::uint8_t>> mask,
                                        std::span<const double> corrections) {
    return raw_sums<detail::VarMode::Array>(lut, inputs(data, lut, mask, corrections, variance));
}


// Errors come from the Poisson variance of the data itself, so no variance array is needed.
Integration1dOutput apply_lut1d_poisson(std::span<const double> data, const CsrLut& lut,
                                        std::optional<std::span<const std::uint8_t>> mask,
                                        std::span<const double> corrections) {
    const PixelInputs in = inputs(data, lut, mask, corrections, std::nullopt);
    Integration1dOutput out;
    auto [intensity, errors] = means_and_errors<detail::VarMode::Poisson>(lut, in);
    out.intensity = std::move(intensity);
    out.errors = std::move(errors);
    out.radial = bin_centres(lut);
    return out;
}


// Reads only the mask and corrections, giving each bin's normalisation sum, and all zeros for an
// empty table. The *_normalized appliers use these values as given, so they only hold for the mask
// and corrections they were computed from.
std::vector<double> lut_normalizations(const CsrLut& lut, std::optional<std::span<const std::uint8_t>> mask,
                                       std::span<const double> corrections) {
    check_table(lut);
    std::vector<double> norms(lut.n_rows(), 0.0);
    if (lut.n_entries() == 0) return norms;
    require_length("corrections", corrections.size(), lut.n_pixels);
    if (mask) require_length("mask", mask->size(), lut.n_pixels);
    const PixelInputs in{{}, corrections, mask, std::nullopt};
    // The template flags tell the walk to skip the data, which is empty here, and to sum only the
    // normalisation.
    detail::for_each_row_sums<detail::VarMode::None, false, true>(
        lut, in, [&](std::uint64_t b, const detail::RowSums& s) { norms[b] = s.norm; });
    return norms;
}

Integration1dOutput apply_lut1d_normalized(std::span<const double> data, const CsrLut& lut,
                                           std::optional<std::span<const std::uint8_t>> mask,
                                           std::span<const double> norms) {
    const PixelInputs in = inputs_with_norms(data, lut, mask, norms);
    Integration1dOutput out;
    out.intensity = means(lut, in, norms.data());
    out.radial = bin_centres(lut);
    return out;
}

Integration1dOutput apply_lut1d_poisson_normalized(std::span<const double> data, const CsrLut& lut,
                                                   std::optional<std::span<const std::uint8_t>> mask,
                                                   std::span<const double> norms) {
    const PixelInputs in = inputs_with_norms(data, lut, mask, norms);
    Integration1dOutput out;
    auto [intensity, errors] = means_and_errors<detail::VarMode::Poisson>(lut, in, norms.data());
    out.intensity = std::move(intensity);
    out.errors = std::move(errors);
    out.radial = bin_centres(lut);
    return out;
}

namespace {

// Images [first, first + K) of `outs` through one walk of the table.
template <int K, detail::VarMode Var>
void finish_frames(const CsrLut& lut, std::span<const std::span<const double>> data, std::size_t first,
                   const std::uint8_t* mask, std::span<const double> norms, std::vector<Integration1dOutput>& outs) {
    // One data pointer per image in this group, so that all K images share one pass over the
    // table's entries.
    const double* images[K];
    for (int k = 0; k < K; ++k) images[k] = data[first + k].data();
    detail::for_each_row_frames<K, Var>(lut, images, mask, [&](std::uint64_t b, const detail::FramesSums<K>& sums) {
        for (int k = 0; k < K; ++k) {
            Integration1dOutput& out = outs[first + k];
            // Each image's sums are paired with the bin's shared norm, since the mask and norms
            // are the same for every image.
            const detail::RowSums s{sums.signal[k], norms[b], sums.var[k]};
            finish_bin(b, s, out.intensity, out.errors ? &*out.errors : nullptr);
        }
    });
}

// Only groups of 1 and 2 are compiled, so a kMaxFrames above 2 would reach the throw.
template <detail::VarMode Var>
void finish_frames(const CsrLut& lut, std::span<const std::span<const double>> data, std::size_t first, int count,
                   const std::uint8_t* mask, std::span<const double> norms, std::vector<Integration1dOutput>& outs) {
    switch (count) {
        case 1: finish_frames<1, Var>(lut, data, first, mask, norms, outs); break;
        case 2: finish_frames<2, Var>(lut, data, first, mask, norms, outs); break;
        default: throw InternalFault("too many images for one table walk");
    }
}

}  // namespace

std::vector<Integration1dOutput> apply_lut1d_normalized_frames(std::span<const std::span<const double>> data,
                                                               const CsrLut& lut,
                                                               std::optional<std::span<const std::uint8_t>> mask,
                                                               std::span<const double> norms, bool poisson) {
    // Every image is checked before any output is sized; the returned inputs are not kept.
    for (const std::span<const double> image : data) inputs_with_norms(image, lut, mask, norms);
    std::vector<Integration1dOutput> outs(data.size());
    for (Integration1dOutput& out : outs) {
        out.intensity.resize(lut.n_rows());
        // errors is set only for Poisson, and finish_bin writes errors only when it is set.
        if (poisson) out.errors.emplace(lut.n_rows());
        out.radial = bin_centres(lut);
    }
    const std::uint8_t* m = mask ? mask->data() : nullptr;
    // With kMaxFrames of 2, five images go through walks of 2, 2 and 1 images, starting at 0, 2
    // and 4.
    for (std::size_t first = 0; first < data.size(); first += detail::kMaxFrames) {
        const int count = static_cast<int>(std::min<std::size_t>(detail::kMaxFrames, data.size() - first));
        if (poisson)
            finish_frames<detail::VarMode::Poisson>(lut, data, first, count, m, norms, outs);
        else
            finish_frames<detail::VarMode::None>(lut, data, first, count, m, norms, outs);
    }
    return outs;
}

RawSums1d apply_lut1d_raw_normalized(std::span<const double> data, const CsrLut& lut,
                                     std::optional<std::span<const std::uint8_t>> mask,
                                     std::span<const double> norms) {
    // Raw sums with the given norms placed in normalization, and no variance.
    return raw_sums<detail::VarMode::None>(lut, inputs_with_norms(data, lut, mask, norms), norms.data());
}

RawSums1d apply_lut1d_raw_poisson_normalized(std::span<const double> data, const CsrLut& lut,
                                             std::optional<std::span<const std::uint8_t>> mask,
                                             std::span<const double> norms) {
    return raw_sums<detail::VarMode::Poisson>(lut, inputs_with_norms(data, lut, mask, norms), norms.data());
}

// 2-D means from precomputed norms; like apply_lut2d, it sets no radial axis.
Integration2dOutput apply_lut2d_normalized(std::span<const double> data, const CsrLut& lut,
                                           std::optional<std::span<const std::uint8_t>> mask,
                                           std::span<const double> norms) {
    const PixelInputs in = inputs_with_norms(data, lut, mask, norms);
    Integration2dOutput out;
    out.intensity = means(lut, in, norms.data());
    return out;
}

Integration2dOutput apply_lut2d_poisson_normalized(std::span<const double> data, const CsrLut& lut,
                                                   std::optional<std::span<const std::uint8_t>> mask,
                                                   std::span<const double> norms) {
    const PixelInputs in = inputs_with_norms(data, lut, mask, norms);
    Integration2dOutput out;
    auto [intensity, errors] = means_and_errors<detail::VarMode::Poisson>(lut, in, norms.data());
    out.intensity = std::move(intensity);
    out.errors = std::move(errors);
    return out;
}

}  // namespace kestoral
