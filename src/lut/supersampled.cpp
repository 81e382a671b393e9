#include "lut/supersampled.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "error.h"
#include "lut/counting_csr.h"
#include "math/min_max.h"
#include "math/saturate.h"

namespace kestoral {
namespace {

constexpr const char* kAzimuthalStepError = "azimuthal_step must be positive";

void require_factor(std::uint64_t n_ss) {
    if (n_ss == 0) throw ValueError("n_ss must be positive to build a supersampled table");
}

void require_pixels(std::uint64_t n1, std::uint64_t n2) {
    if (n1 == 0 || n2 == 0)
        throw ValueError("cannot take the detector radial range of an image without pixels (" + std::to_string(n1) +
                         " x " + std::to_string(n2) + ")");
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t n;
    if (__builtin_mul_overflow(a, b, &n)) throw ValueError(what);
    return n;
}

void require_map(std::span<const double> map, std::uint64_t n1, std::uint64_t n2, const char* message) {
    std::uint64_t n;
    if (__builtin_mul_overflow(n1, n2, &n) || map.size() != n) equality_fault(message, map.size(), n);
}

// The smaller / larger of two values, where a NaN on one side yields the other.
double min_nan_other(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}
double max_nan_other(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

// Refuses, before any sample is made, a factor of 0 and sample counts that do
// not fit: n_ss² per pixel in 32 bits and n1·n2·n_ss² in 64.
void check_supersampling(std::uint64_t n1, std::uint64_t n2, std::uint64_t n_ss) {
    require_factor(n_ss);
    const std::uint64_t n_pixels = checked_mul(n1, n2, "image too large for a supersampled table");
    const std::uint64_t per_pixel = checked_mul(n_ss, n_ss, "n_ss is too large");
    if (per_pixel > std::numeric_limits<std::uint32_t>::max()) throw ValueError("n_ss is too large");
    checked_mul(n_pixels, per_pixel, "too many supersampling points: rows x columns x n_ss^2 overflows");
    if (n2 > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1)
        throw ValueError("image too wide for a supersampled table");
}

// One pixel's share of one bin: `count` of its samples landed in `bin`.
struct PixelBin {
    std::uint64_t bin;
    std::uint32_t count;
    std::uint32_t col;
};

struct Run {
    std::uint64_t bin;
    std::uint64_t count;
};

// Both step tables below decide a sample only where it lies 2^-27 clear of
// every step (relatively in tan², absolutely in the pseudo-angle): millions of
// times wider than the rounding of the comparison and the arc tangent's own
// error, so every decided sample gets the very bin the arc tangent would give it.
constexpr double kStepMargin = 7.450580596923828e-09;  // 2^-27

// A bin that is a step function of an angle x: the steps are found once, on x
// itself, by bisection, and kept by a key that grows with x, by which samples
// are placed among them without the arc tangent.
class StepTable {
public:
    struct Step {
        double key;
        double above;  // keys surely above the step
        double below;  // keys surely below it
    };

    // `rank(x)` never decreases with x, and `bin(x)` is constant wherever it is;
    // the steps are those in (lo, hi], and step(x) keys the one at x. None when
    // the steps would cost more than the arc tangents they save.
    template <class Rank, class Bin, class KeyStep>
    static std::optional<StepTable> find(const Rank& rank, const Bin& bin, double lo, double hi,
                                         std::uint64_t n_samples, const KeyStep& step) {
        const std::uint64_t r0 = rank(lo);
        const std::uint64_t r1 = rank(hi);
        if (r1 < r0 || r1 - r0 > n_samples / 64 || r1 - r0 > (std::uint64_t{1} << 24)) return std::nullopt;
        StepTable t;
        const std::size_t n = r1 - r0;
        t.steps_.resize(n);
        t.bins_.resize(n + 1);
        const std::uint64_t lo_key = order_key(lo);
        const std::uint64_t hi_key = order_key(hi);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
                // The least x of rank r0 + k + 1 or more.
                std::uint64_t a = lo_key;
                std::uint64_t b = hi_key;
                while (b - a > 1) {
                    const std::uint64_t mid = a + (b - a) / 2;
                    if (rank(from_order_key(mid)) > r0 + k) b = mid;
                    else a = mid;
                }
                const double x = from_order_key(b);
                t.steps_[k] = step(x);
                t.bins_[k + 1] = bin(x);
            }
        });
        t.bins_[0] = bin(lo);
        return t;
    }

    // Places the key w / s (s > 0; the scale spares a division) among the steps:
    // true with its bin unless it lies near a step. `cursor` is the step interval
    // of the binner's previous sample.
    bool place(double w, double s, std::size_t& cursor, std::uint64_t& bin) const {
        const std::size_t n = steps_.size();
        std::size_t i = cursor;
        while (i < n && w >= steps_[i].key * s) ++i;
        while (i > 0 && w < steps_[i - 1].key * s) --i;
        cursor = i;
        if ((i == 0 || w >= steps_[i - 1].above * s) && (i == n || w < steps_[i].below * s)) {
            bin = bins_[i];
            return true;
        }
        return false;
    }

private:
    // Keys that order doubles as numbers: negatives below positives, -0 just below +0.
    static std::uint64_t order_key(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
    }
    static double from_order_key(std::uint64_t key) {
        const std::uint64_t bits = key >> 63 ? key & ~(std::uint64_t{1} << 63) : ~key;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    std::vector<Step> steps_;
    std::vector<std::uint64_t> bins_;  // bins_[i]: the bin between steps i - 1 and i
};

// Bins samples by their 2θ mostly without the arc tangent. A sample below 2θ =
// 90° (t3 > 0) is placed among the steps by tan²(2θ) = (t1² + t2²) / t3²; those
// near a step, and every sample beyond tan 2θ = 4, take the exact path.
class TwoThetaSteps {
public:
    // atan(4) is 1.3258; no step above this 2θ is ever used.
    static constexpr double kTop = 1.33;

    // As StepTable::find, for rank(tth) and bin(tth).
    template <class Rank, class Bin>
    static std::optional<TwoThetaSteps> find(const Rank& rank, const Bin& bin, std::uint64_t n_samples) {
        std::optional<StepTable> table = StepTable::find(rank, bin, 0.0, kTop, n_samples, [](double tth) {
            const double t = std::tan(tth);
            const double key = t * t;
            // Below 1e-100 the squares in the comparison may leave the normal range.
            if (key < 1e-100) return StepTable::Step{key, std::numeric_limits<double>::infinity(), 0.0};
            return StepTable::Step{key, key * (1.0 + kStepMargin), key * (1.0 - kStepMargin)};
        });
        if (!table) return std::nullopt;
        return TwoThetaSteps{std::move(*table)};
    }

    // The bin of the sample with rotated coordinates (t1, t2, t3); `cursor` is the
    // binner's own. exact_bin(tth) bins a 2θ.
    template <class Bin>
    std::uint64_t bin(double t1, double t2, double t3, std::size_t& cursor, const Bin& exact_bin) const {
        const double w = t1 * t1 + t2 * t2;
        const double s = t3 * t3;
        std::uint64_t b;
        if (t3 >= 1e-75 && t3 <= 1e75 && w <= 16.0 * s && table_.place(w, s, cursor, b)) return b;
        return exact_bin(std::atan2(std::sqrt(w), t3));
    }

    StepTable table_;
};

// The bin of the radial value convert(2θ) on `axis`, by steps where the value
// grows with 2θ and stays finite.
template <class Rank, class Bin>
std::optional<TwoThetaSteps> radial_steps(const BinAxis& axis, const RadialConverter& convert, const Rank& rank,
                                          const Bin& bin, std::uint64_t n_samples) {
    if (!(std::isfinite(axis.origin) && std::isfinite(axis.width) && axis.width > 0.0) ||
        !std::isfinite(convert(0.0)) || !std::isfinite(convert(TwoThetaSteps::kTop)))
        return std::nullopt;
    return TwoThetaSteps::find(rank, bin, n_samples);
}

// Bins samples by their χ = atan2(t1, t2) mostly without the arc tangent: the
// steps lie in [-π, π] and each sample is placed among them by a pseudo-angle, a
// monotone function of χ that changes no faster than χ itself. Samples near a
// step or the ±π seam take the exact path.
class AzimuthSteps {
public:
    // As StepTable::find, for rank(chi) and bin(chi).
    template <class Rank, class Bin>
    static std::optional<AzimuthSteps> find(const Rank& rank, const Bin& bin, std::uint64_t n_samples) {
        const double pi = 3.141592653589793;  // the bound of atan2's results
        std::optional<StepTable> table = StepTable::find(rank, bin, -pi, pi, n_samples, [](double chi) {
            const double p = pseudo_angle(std::sin(chi), std::cos(chi));
            return StepTable::Step{p, p + kStepMargin, p - kStepMargin};
        });
        if (!table) return std::nullopt;
        return AzimuthSteps{std::move(*table)};
    }

    // As TwoThetaSteps::bin; exact_bin(chi) bins a χ.
    template <class Bin>
    std::uint64_t bin(double t1, double t2, std::size_t& cursor, const Bin& exact_bin) const {
        // Sums far inside the normal range keep the pseudo-angle's rounding
        // absolute; at (0, 0), NaN and inf, no comparison below holds.
        const double size = std::fabs(t1) + std::fabs(t2);
        if (size >= 1e-150 && size <= 1e150) {
            const double p = pseudo_angle(t1, t2);
            std::uint64_t b;
            if (p >= kSeamBelow && p < kSeamAbove && table_.place(p, 1.0, cursor, b)) return b;
        }
        return exact_bin(chi_of(t1, t2));
    }

    // From -2 at χ = -π to 2 at χ = π; t1 / (|t1| + |t2|) where t2 >= 0. Its
    // slope in χ lies between 1/2 and 1, so a margin in it is one in χ too.
    static double pseudo_angle(double t1, double t2) {
        const double q = t1 / (std::fabs(t1) + std::fabs(t2));
        if (t2 >= 0.0) return q;
        return t1 >= 0.0 ? 2.0 - q : -2.0 - q;
    }

    static constexpr double kSeamBelow = -2.0 + kStepMargin;
    static constexpr double kSeamAbove = 2.0 - kStepMargin;

    StepTable table_;
};

// Sample coordinate (index + 0.5) / n_ss, the within-pixel part of a sample.
inline double sub_position(std::uint64_t index, double n_ss) { return (static_cast<double>(index) + 0.5) / n_ss; }

// Aggregates the samples of every pixel into (bin, count) per pixel, row by row,
// so that the working memory is one entry per distinct (pixel, bin) rather than
// one per sample. The coefficients are count ratios, so the table is the same as
// from the full sorted sample list. A binner `bin_of(t)` bins one sample from its
// rotated coordinates.
struct Assembled {
    CsrLut lut;
    std::vector<double> pixel_equivalents;  // per bin, for the merge scales of 1-D tables
};

// `make_bin_of()` gives one binner per block of rows, which may keep state
// between the samples it bins.
template <class MakeBinOf>
Assembled assemble_supersampled(const DetectorGeometry& g, std::uint64_t n_ss, std::uint64_t n_rows,
                                const MakeBinOf& make_bin_of) {
    const std::uint64_t n1 = g.n1;
    const std::uint64_t n2 = g.n2;
    check_supersampling(n1, n2, n_ss);
    const std::uint64_t n_pixels = n1 * n2;
    if (n_rows > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(std::uint64_t) - 1)
        throw ValueError("too many bins for a table");
    const std::uint64_t sub_cols = checked_mul(n2, n_ss, "image too wide for a supersampled table");

    const PoniGeometry& p = g.poni;
    const double fss = static_cast<double>(n_ss);
    const Rotation rot = Rotation::of(p);
    const Rotation::Terms fixed = rot.fixed_terms();
    // The column terms of the samples are the same on every row.
    std::vector<Rotation::Terms> of_d2(sub_cols);
    for (std::uint64_t k = 0; k < sub_cols; ++k)
        of_d2[k] = rot.d2_terms(plane_offset(sub_position(k, fss), p.pixel2, p.poni2));

    std::vector<std::vector<PixelBin>> rows(n1);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n1, 1), [&](const tbb::blocked_range<std::uint64_t>& rr) {
        auto bin_of = make_bin_of();
        std::vector<Rotation::Terms> of_d1(n_ss);
        std::vector<Run> runs;
        std::vector<PixelBin> out;
        for (std::uint64_t r = rr.begin(); r != rr.end(); ++r) {
            for (std::uint64_t e = 0; e < n_ss; ++e)
                of_d1[e] = rot.d1_terms(plane_offset(sub_position(e, fss) + static_cast<double>(r), p.pixel1, p.poni1));
            out.clear();
            for (std::uint64_t j = 0; j < n2; ++j) {
                runs.clear();
                const Rotation::Terms* columns = of_d2.data() + j * n_ss;
                for (std::uint64_t e = 0; e < n_ss; ++e) {
                    for (std::uint64_t k = 0; k < n_ss; ++k) {
                        const std::uint64_t b = bin_of(Rotation::sum(of_d1[e], columns[k], fixed));
                        if (b == kNoBin) continue;
                        if (!runs.empty() && runs.back().bin == b)
                            ++runs.back().count;
                        else
                            runs.push_back(Run{b, 1});
                    }
                }
                if (runs.size() > 1)
                    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.bin < b.bin; });
                std::size_t i = 0;
                while (i < runs.size()) {
                    std::uint64_t count = runs[i].count;
                    std::size_t k = i + 1;
                    while (k < runs.size() && runs[k].bin == runs[i].bin) count += runs[k++].count;
                    out.push_back(
                        PixelBin{runs[i].bin, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(j)});
                    i = k;
                }
            }
            rows[r].assign(out.begin(), out.end());  // exact size: these rows are the working memory
        }
    });

    CsrLut lut;
    lut.n_pixels = n_pixels;
    lut.has_data = true;
    // Contiguous row blocks, each with its own slots per bin, joined in order:
    // every bin's entries come out in row order whatever the blocking.
    std::uint64_t n_chunks = std::clamp<std::uint64_t>(n1, 1, 256);
    while (n_chunks > 1 && n_rows > (std::uint64_t{1} << 20) / n_chunks) n_chunks /= 2;
    const auto first_row = [&](std::uint64_t c) { return n1 * c / n_chunks; };
    std::vector<std::uint64_t> slots(n_chunks * n_rows, 0);
    const auto for_chunks = [&](auto&& body) {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_chunks, 1),
                          [&](const tbb::blocked_range<std::uint64_t>& cr) {
                              for (std::uint64_t c = cr.begin(); c != cr.end(); ++c) body(c, slots.data() + c * n_rows);
                          });
    };
    for_chunks([&](std::uint64_t c, std::uint64_t* count) {
        for (std::uint64_t r = first_row(c); r < first_row(c + 1); ++r)
            for (const PixelBin& pb : rows[r]) {
                if (pb.bin >= n_rows) throw InternalFault("supersampled table: bin index out of range");
                ++count[pb.bin];
            }
    });
    lut.indptr.assign(n_rows + 1, 0);
    for (std::uint64_t b = 0; b < n_rows; ++b) {
        std::uint64_t pos = lut.indptr[b];
        for (std::uint64_t c = 0; c < n_chunks; ++c) {
            const std::uint64_t k = slots[c * n_rows + b];
            slots[c * n_rows + b] = pos;
            pos += k;
        }
        lut.indptr[b + 1] = pos;
    }
    const std::uint64_t n_entries = lut.indptr[n_rows];
    lut.data.resize(n_entries);
    // The sample counts go in first; each bin then turns them into shares.
    auto scatter = [&](auto& indices) {
        indices.resize(n_entries);
        using Index = typename std::remove_reference_t<decltype(indices)>::value_type;
        for_chunks([&](std::uint64_t c, std::uint64_t* cursor) {
            for (std::uint64_t r = first_row(c); r < first_row(c + 1); ++r) {
                for (const PixelBin& pb : rows[r]) {
                    const std::uint64_t slot = cursor[pb.bin]++;
                    indices[slot] = static_cast<Index>(r * n2 + pb.col);
                    lut.data[slot] = static_cast<double>(pb.count);
                }
                std::vector<PixelBin>().swap(rows[r]);
            }
        });
    };
    if (lut.narrow())
        scatter(lut.indices32);
    else
        scatter(lut.indices64);
    std::vector<std::uint64_t>().swap(slots);
    // A pixel's share in a bin is its count of samples there over all of its samples.
    std::vector<double> pixel_equivalents(n_rows, 0.0);
    const double samples_per_pixel = fss * fss;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_rows, 64), [&](const tbb::blocked_range<std::uint64_t>& br) {
        for (std::uint64_t b = br.begin(); b != br.end(); ++b) {
            std::uint64_t total = 0;
            double w = 0.0;
            for (std::uint64_t e = lut.indptr[b]; e < lut.indptr[b + 1]; ++e) {
                total += static_cast<std::uint64_t>(lut.data[e]);
                w += lut.data[e] / samples_per_pixel;
            }
            pixel_equivalents[b] = w;
            for (std::uint64_t e = lut.indptr[b]; e < lut.indptr[b + 1]; ++e)
                lut.data[e] = lut.data[e] / static_cast<double>(total);
        }
    });
    return {std::move(lut), std::move(pixel_equivalents)};
}

}  // namespace

SampleRow subpixel_samples_row(std::uint64_t row, std::uint64_t n2, std::uint64_t n_ss) {
    const std::uint64_t sub_cols = checked_mul(n2, n_ss, "image too wide for a supersampled table");
    const std::uint64_t n = checked_mul(sub_cols, n_ss, "image too wide for a supersampled table");
    SampleRow out;
    out.x1.reserve(n);
    out.x2.reserve(n);
    out.pixel.reserve(n);
    const double fss = static_cast<double>(n_ss);
    for (std::uint64_t e = 0; e < n_ss; ++e) {
        const double x1 = sub_position(e, fss) + static_cast<double>(row);
        for (std::uint64_t k = 0; k < sub_cols; ++k) {
            out.x1.push_back(x1);
            out.x2.push_back(sub_position(k, fss));
            out.pixel.push_back(row * n2 + k / n_ss);
        }
    }
    return out;
}

PlanePoints border_samples(std::uint64_t n1, std::uint64_t n2, std::uint64_t c) {
    const std::uint64_t down = checked_mul(n1, c, "too many border samples");
    const std::uint64_t along = checked_mul(n2, c, "too many border samples");
    std::uint64_t total = 0;
    if (__builtin_add_overflow(down, down, &total) || __builtin_add_overflow(total, along, &total) ||
        __builtin_add_overflow(total, along, &total))
        throw ValueError("too many border samples");
    PlanePoints out;
    out.d1.reserve(total);
    out.d2.reserve(total);
    if (c == 0) return out;
    const double f = 0.5 / static_cast<double>(c);
    const double g = 1.0 / static_cast<double>(c);
    const double last_col = static_cast<double>(n2) - f;
    const double last_row = static_cast<double>(n1) - f;
    auto at = [&](std::uint64_t k) { return static_cast<double>(k) * g + f; };
    for (std::uint64_t k = 0; k < down; ++k) {
        out.d1.push_back(at(k));
        out.d2.push_back(f);
    }
    for (std::uint64_t k = 0; k < down; ++k) {
        out.d1.push_back(at(k));
        out.d2.push_back(last_col);
    }
    for (std::uint64_t k = 1; k < along; ++k) {
        out.d1.push_back(f);
        out.d2.push_back(at(k));
    }
    for (std::uint64_t k = 1; k < along; ++k) {
        out.d1.push_back(last_row);
        out.d2.push_back(at(k));
    }
    return out;
}

BinAxis auto_radial_range(const DetectorGeometry& geometry, std::span<const double> radial,
                                 std::uint64_t n_bins, std::uint64_t n_ss, RadialUnit unit) {
    require_factor(n_ss);
    require_pixels(geometry.n1, geometry.n2);
    if (n_bins == 0) throw ValueError("the number of bins must be positive");
    const PlanePoints border = border_samples(geometry.n1, geometry.n2, n_ss);
    const std::vector<double> border_radial =
        two_theta_to_unit(tth_at(geometry, border.d1, border.d2), unit, geometry.poni.wavelength);
    const auto [m_pix, M_pix] = min_max(radial);
    const auto [m_bor, M_bor] = min_max(border_radial);
    return BinAxis::spanning(min_nan_other(m_pix, m_bor), max_nan_other(M_pix, M_bor), kDetectorAxisPad, n_bins);
}

CsrLut build_supersampled_lut1d(const DetectorGeometry& geometry, std::span<const double> radial,
                                std::optional<std::pair<double, double>> radial_range, std::uint64_t n_bins,
                                std::uint64_t n_ss, RadialUnit unit) {
    check_supersampling(geometry.n1, geometry.n2, n_ss);
    if (n_bins == 0) throw ValueError("the number of bins must be positive");
    require_map(radial, geometry.n1, geometry.n2, "radial map does not match the image shape");
    // Also checks the wavelength before any sample is made.
    const RadialConverter convert(unit, geometry.poni.wavelength);
    const BinAxis axis = radial_range
                             ? BinAxis::spanning(radial_range->first, radial_range->second, kAxisPad, n_bins)
                             : auto_radial_range(geometry, radial, n_bins, n_ss, unit);
    const std::uint64_t n_samples = geometry.n1 * geometry.n2 * n_ss * n_ss;
    const auto assemble = [&](const auto& bin_of_tth, const auto& rank) {
        const std::optional<TwoThetaSteps> steps = radial_steps(axis, convert, rank, bin_of_tth, n_samples);
        return assemble_supersampled(geometry, n_ss, n_bins, [&] {
            return [&, cursor = std::size_t{0}](const Rotation::Terms& t) mutable {
                if (steps) return steps->bin(t.t1, t.t2, t.t3, cursor, bin_of_tth);
                return bin_of_tth(two_theta_of(t.t1, t.t2, t.t3));
            };
        });
    };
    Assembled built;
    if (radial_range) {
        const double lo = radial_range->first;
        const double hi = radial_range->second;
        built = assemble(
            [&](double tth) {
                const double v = convert(tth);
                return within(v, lo, hi) ? axis.clamped(v) : kNoBin;
            },
            [&](double tth) {
                const double v = convert(tth);
                return v < lo ? std::uint64_t{0} : v > hi ? n_bins + 1 : 1 + axis.clamped(v);
            });
    } else {
        const auto bin_of_tth = [&](double tth) { return axis.clamped(convert(tth)); };
        built = assemble(bin_of_tth, bin_of_tth);
    }
    CsrLut lut = std::move(built.lut);
    set_merge_scale(lut, std::move(built.pixel_equivalents));
    lut.origin = axis.origin;
    lut.bin_width = axis.width;
    return lut;
}

CsrLut build_supersampled_lut2d(const DetectorGeometry& geometry, std::span<const double> radial,
                                std::span<const double> chi, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                                std::uint64_t n_ss, std::optional<std::pair<double, double>> pair, RadialUnit unit) {
    if (pair && !(pair->second > 0.0)) throw ValueError(kAzimuthalStepError);
    if (n_radial == 0) throw ValueError("n_radial must be positive");
    if (n_azimuthal == 0) throw ValueError("n_azimuthal must be positive");
    check_supersampling(geometry.n1, geometry.n2, n_ss);
    const std::uint64_t n_flat = checked_mul(n_radial, n_azimuthal, "n_radial * n_azimuthal is too large");
    require_map(radial, geometry.n1, geometry.n2, "radial map does not match the image shape");
    require_map(chi, geometry.n1, geometry.n2, "chi map does not match the image shape");
    const RadialConverter convert(unit, geometry.poni.wavelength);

    const BinAxis raxis = auto_radial_range(geometry, radial, n_radial, n_ss, unit);

    BinAxis aaxis;
    if (pair) {
        aaxis = BinAxis::centred(pair->first, pair->second, n_azimuthal);
    } else {
        const PlanePoints border = border_samples(geometry.n1, geometry.n2, n_ss);
        const TthChi border_angles = tth_chi_at(geometry, border.d1, border.d2);
        const auto [m_pix, M_pix] = min_max(chi);
        const auto [m_bor, M_bor] = min_max(border_angles.chi);
        aaxis = BinAxis::spanning(min_nan_other(m_pix, m_bor), max_nan_other(M_pix, M_bor), kDetectorAxisPad,
                                  n_azimuthal);
    }

    const std::uint64_t n_samples = geometry.n1 * geometry.n2 * n_ss * n_ss;
    const auto radial_bin = [&](double tth) { return raxis.clamped(convert(tth)); };
    const std::optional<TwoThetaSteps> tth_steps = radial_steps(raxis, convert, radial_bin, radial_bin, n_samples);
    const bool steady_azimuths = std::isfinite(aaxis.origin) && std::isfinite(aaxis.width) && aaxis.width > 0.0;
    // `azimuth_rank` never decreases with χ and fixes `azimuth_bin`.
    auto flat = [&](const auto& azimuth_bin, const auto& azimuth_rank) {
        std::optional<AzimuthSteps> chi_steps;
        if (steady_azimuths) chi_steps = AzimuthSteps::find(azimuth_rank, azimuth_bin, n_samples);
        return assemble_supersampled(geometry, n_ss, n_flat, [&] {
            return [&, r_cursor = std::size_t{0}, a_cursor = std::size_t{0}](const Rotation::Terms& t) mutable {
                const std::uint64_t r = tth_steps ? tth_steps->bin(t.t1, t.t2, t.t3, r_cursor, radial_bin)
                                                  : radial_bin(two_theta_of(t.t1, t.t2, t.t3));
                const std::uint64_t a =
                    chi_steps ? chi_steps->bin(t.t1, t.t2, a_cursor, azimuth_bin) : azimuth_bin(chi_of(t.t1, t.t2));
                return r + n_radial * a;
            };
        }).lut;
    };
    // The floor as a rank: flipping the sign bit orders it as unsigned.
    CsrLut lut = pair ? flat([&](double chi_value) { return aaxis.wrapped(chi_value); },
                             [&](double chi_value) {
                                 return static_cast<std::uint64_t>(aaxis.floor_index(chi_value)) ^
                                        (std::uint64_t{1} << 63);
                             })
                      : flat([&](double chi_value) { return aaxis.truncated_wrapped(chi_value); },
                             [&](double chi_value) { return saturating_u64(aaxis.position(chi_value)); });
    lut.n_radial = n_radial;
    lut.n_azimuthal = n_azimuthal;
    return lut;
}

}  // namespace kestoral
