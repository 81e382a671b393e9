#include "calibration/massif.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "calibration/gaussian.h"
#include "calibration/work_meter.h"
#include "error.h"
#include "math/saturate.h"

namespace kestoral::calibration {

namespace {

// out[c] += w[t] * in[t][c] for t = 0, 1, ... in that order, for every c < n, `kBytes`
// of outputs at a time: every lane sums exactly as a scalar would, whatever the width.
// Each output is loaded and stored once per four taps instead of once per tap. A
// kernel can be millions of taps long: the meter sees every four of them.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void add_taps_in_lanes(double* out, const double* const* in, const double* w,
                                                     std::size_t taps, std::size_t n, WorkMeter& meter) {
    // Loads and stores of doubles at any address, through a vector that aliases them.
    typedef double Lanes __attribute__((vector_size(kBytes), aligned(alignof(double)), may_alias));
    constexpr std::size_t kLanes = kBytes / sizeof(double);
    std::size_t t = 0;
    for (; t + 4 <= taps; t += 4) {
        meter.add(4 * n);
        const double* a = in[t];
        const double* b = in[t + 1];
        const double* c2 = in[t + 2];
        const double* d = in[t + 3];
        const double wa = w[t], wb = w[t + 1], wc = w[t + 2], wd = w[t + 3];
        std::size_t c = 0;
        for (; c + kLanes <= n; c += kLanes) {
            Lanes acc = *reinterpret_cast<const Lanes*>(out + c);
            acc += wa * *reinterpret_cast<const Lanes*>(a + c);
            acc += wb * *reinterpret_cast<const Lanes*>(b + c);
            acc += wc * *reinterpret_cast<const Lanes*>(c2 + c);
            acc += wd * *reinterpret_cast<const Lanes*>(d + c);
            *reinterpret_cast<Lanes*>(out + c) = acc;
        }
        for (; c < n; ++c) {
            double acc = out[c];
            acc += wa * a[c];
            acc += wb * b[c];
            acc += wc * c2[c];
            acc += wd * d[c];
            out[c] = acc;
        }
    }
    meter.add((taps - t) * n);
    for (; t < taps; ++t) {
        const double* a = in[t];
        const double wa = w[t];
        std::size_t c = 0;
        for (; c + kLanes <= n; c += kLanes) {
            *reinterpret_cast<Lanes*>(out + c) += wa * *reinterpret_cast<const Lanes*>(a + c);
        }
        for (; c < n; ++c) out[c] += wa * a[c];
    }
}

using AddTaps = void (*)(double*, const double* const*, const double*, std::size_t, std::size_t, WorkMeter&);

void add_taps_baseline(double* out, const double* const* in, const double* w, std::size_t taps, std::size_t n,
                       WorkMeter& meter) {
    add_taps_in_lanes<16>(out, in, w, taps, n, meter);  // the baseline x86-64 vector width
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void add_taps_avx2(double* out, const double* const* in, const double* w, std::size_t taps,
                                           std::size_t n, WorkMeter& meter) {
    add_taps_in_lanes<32>(out, in, w, taps, n, meter);
}

[[gnu::target("avx512f")]] void add_taps_avx512(double* out, const double* const* in, const double* w,
                                                std::size_t taps, std::size_t n, WorkMeter& meter) {
    add_taps_in_lanes<64>(out, in, w, taps, n, meter);
}

#endif

// The widest vectors the processor has: the blur is most of the peak picker's time.
AddTaps widest_add_taps() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return add_taps_avx512;
    if (__builtin_cpu_supports("avx2")) return add_taps_avx2;
#endif
    return add_taps_baseline;
}

void add_taps(double* out, const double* const* in, const double* w, std::size_t taps, std::size_t n,
              WorkMeter& meter) {
    static const AddTaps chosen = widest_add_taps();
    chosen(out, in, w, taps, n, meter);
}

double at(const ImageView& image, std::uint64_t row, std::uint64_t col) { return image.data[row * image.cols + col]; }

// Parabolic vertex offset from the two neighbours, at most half a pixel.
double vertex_offset(double before, double centre, double after) {
    const double curvature = before + after - 2.0 * centre;
    if (!(std::fabs(curvature) > 1e-30)) return 0.0;
    return std::clamp((before - after) * 0.5 / curvature, -0.5, 0.5);
}

// The peak sites of find_peaks_image: interior pixels whose residual is not at or
// below the threshold and that no neighbour of the eight strictly exceeds.
struct PeakSites {
    const ImageView& image;
    const std::vector<double>& residual;
    double threshold;

    bool at_site(std::uint64_t i, std::uint64_t j) const {
        if (residual[i * image.cols + j] <= threshold) return false;
        const double v = at(image, i, j);
        for (std::uint64_t a = i - 1; a <= i + 1; ++a)
            for (std::uint64_t b = j - 1; b <= j + 1; ++b)
                if ((a != i || b != j) && at(image, a, b) > v) return false;
        return true;
    }

    // Visits every site in row-major order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::uint64_t i = 1; i + 1 < image.rows; ++i)
            for (std::uint64_t j = 1; j + 1 < image.cols; ++j)
                if (at_site(i, j)) visit(i, j);
    }
};

// The 16 x 16 tiles over which a capped peak list is spread. Every site needs its
// tile, so rows and columns map to tiles through tables rather than divisions.
class PeakTiles {
public:
    static constexpr std::uint64_t kSide = 16;
    static constexpr std::size_t kCount = kSide * kSide;

    PeakTiles(std::uint64_t rows, std::uint64_t cols) : row_(bands(rows, kSide)), col_(bands(cols, 1)) {}
    std::size_t of(std::uint64_t i, std::uint64_t j) const { return std::size_t{row_[i]} + col_[j]; }

private:
    // Band floor(16 k / n) of every index k < n, times `scale`: 16 bands within one
    // of each other in width once n >= 16.
    static std::vector<std::uint8_t> bands(std::uint64_t n, std::uint64_t scale) {
        std::vector<std::uint8_t> band(n);
        for (std::uint64_t k = 0; k < n; ++k)
            band[k] = static_cast<std::uint8_t>(static_cast<unsigned __int128>(k) * kSide / n * scale);
        return band;
    }

    std::vector<std::uint8_t> row_;
    std::vector<std::uint8_t> col_;
};

// One bit per pixel, so that the sites found once can be visited again for a fraction
// of the image's memory.
class SiteBits {
public:
    explicit SiteBits(std::uint64_t pixels) : words_(pixels / 64 + (pixels % 64 != 0), 0) {}
    void set(std::uint64_t site) { words_[site / 64] |= std::uint64_t{1} << (site % 64); }

    // Visits every set bit in increasing order as (row, column) of an image `cols` wide.
    template <class Visit>
    void for_each(std::uint64_t cols, Visit&& visit) const {
        std::uint64_t row = 0;
        std::uint64_t row_start = 0;
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                const std::uint64_t site = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
                for (; site - row_start >= cols; row_start += cols) ++row;
                visit(row, site - row_start);
            }
        }
    }

private:
    std::vector<std::uint64_t> words_;
};

struct Candidate {
    double residual;
    std::uint64_t site;
};

// Higher residual first, NaN last, then row order: a total order, so the choice
// does not depend on the order candidates are met in.
bool stronger(const Candidate& a, const Candidate& b) {
    const bool a_nan = std::isnan(a.residual);
    const bool b_nan = std::isnan(b.residual);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.residual != b.residual) return a.residual > b.residual;
    return a.site < b.site;
}

// Rank the sites of every tile by strength and take them round by round, rank 0 of
// every tile, then rank 1, ..., the last round partly, its strongest first. One
// tile full of strong peaks cannot crowd out weaker rings elsewhere. Returns `cap`
// sites in row order; beyond the bit map, memory stays near `cap` whatever the
// number of sites.
std::vector<std::uint64_t> strongest_spread(const SiteBits& sites, std::uint64_t cols,
                                            const std::vector<double>& residual, const PeakTiles& tiles,
                                            const std::array<std::uint64_t, PeakTiles::kCount>& per_tile,
                                            std::uint64_t cap) {
    const auto taken_below = [&](std::uint64_t rank) {
        std::uint64_t total = 0;
        for (const std::uint64_t size : per_tile) total += std::min(size, rank);
        return total;
    };
    // The whole rounds: the largest R with taken_below(R) <= cap; the caller ensures
    // that not every site fits, so round R is taken only in part.
    std::uint64_t low = 0;
    std::uint64_t high = *std::max_element(per_tile.begin(), per_tile.end());
    while (high - low > 1) {
        const std::uint64_t mid = low + (high - low) / 2;
        (taken_below(mid) <= cap ? low : high) = mid;
    }
    const std::uint64_t rounds = low;
    const std::uint64_t partial = cap - taken_below(rounds);

    // Every tile keeps its rounds + 1 strongest sites in a heap with the weakest on top.
    std::array<std::uint64_t, PeakTiles::kCount + 1> offset{};
    for (std::size_t t = 0; t < PeakTiles::kCount; ++t) offset[t + 1] = offset[t] + std::min(per_tile[t], rounds + 1);
    std::vector<Candidate> heaps(offset.back());
    std::array<std::uint64_t, PeakTiles::kCount> filled{};
    sites.for_each(cols, [&](std::uint64_t i, std::uint64_t j) {
        const std::size_t t = tiles.of(i, j);
        const Candidate c{residual[i * cols + j], i * cols + j};
        Candidate* first = heaps.data() + offset[t];
        const std::uint64_t room = offset[t + 1] - offset[t];
        if (filled[t] < room) {
            first[filled[t]++] = c;
            std::push_heap(first, first + filled[t], stronger);
        } else if (stronger(c, first[0])) {
            std::pop_heap(first, first + room, stronger);
            first[room - 1] = c;
            std::push_heap(first, first + room, stronger);
        }
    });

    std::vector<std::uint64_t> chosen;
    chosen.reserve(cap);
    std::vector<Candidate> last_round;
    for (std::size_t t = 0; t < PeakTiles::kCount; ++t) {
        Candidate* first = heaps.data() + offset[t];
        Candidate* end = heaps.data() + offset[t + 1];
        if (per_tile[t] > rounds) {
            // The weakest kept is the tile's rank `rounds` site.
            last_round.push_back(first[0]);
            ++first;
        }
        for (; first != end; ++first) chosen.push_back(first->site);
    }
    std::sort(last_round.begin(), last_round.end(), stronger);
    for (std::uint64_t k = 0; k < partial; ++k) chosen.push_back(last_round[k].site);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace

std::uint64_t blur_radius(double sigma) {
    const std::uint64_t r = saturating_u64(std::ceil(4.0 * sigma));
    // Checked before anything is allocated, so the answer does not depend on memory.
    if (r > kMaxBlurRadius) throw ValueError("valley_size is too large");
    return r;
}

void gaussian_blur_separable(const ImageView& image, double sigma, std::vector<double>& out,
                             std::vector<double>& scratch, const InterruptCheck& interrupt) {
    WorkMeter meter(interrupt);
    const std::vector<double> weights = gaussian_weights(sigma, blur_radius(sigma));
    const std::uint64_t r = (weights.size() - 1) / 2;
    const std::uint64_t rows = image.rows;
    const std::uint64_t cols = image.cols;
    scratch.assign(rows * cols, 0.0);
    out.assign(rows * cols, 0.0);
    if (rows == 0 || cols == 0) return;
    const std::size_t taps = weights.size();
    std::vector<const double*> sources(taps);

    // Rows: a mirrored copy of the row padded by r on both sides makes every tap a plain shift.
    std::vector<double> padded(cols + 2 * r);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const double* in = image.data.data() + i * cols;
        meter.add(padded.size());
        for (std::uint64_t p = 0; p < padded.size(); ++p)
            padded[p] = in[mirror_index(static_cast<std::int64_t>(p) - static_cast<std::int64_t>(r), cols)];
        for (std::size_t k = 0; k < taps; ++k) sources[k] = padded.data() + k;
        add_taps(scratch.data() + i * cols, sources.data(), weights.data(), taps, cols, meter);
    }
    // Columns, in strips that keep the 2r + 1 source rows of a strip in cache.
    constexpr std::uint64_t kStrip = 256;
    for (std::uint64_t first = 0; first < cols; first += kStrip) {
        const std::uint64_t width = std::min(kStrip, cols - first);
        for (std::uint64_t i = 0; i < rows; ++i) {
            meter.add(taps);
            for (std::size_t k = 0; k < taps; ++k) {
                const std::uint64_t source =
                    mirror_index(static_cast<std::int64_t>(i + k) - static_cast<std::int64_t>(r), rows);
                sources[k] = scratch.data() + source * cols + first;
            }
            add_taps(out.data() + i * cols + first, sources.data(), weights.data(), taps, width, meter);
        }
    }
}

std::vector<double> gaussian_blur_separable(const ImageView& image, double sigma) {
    std::vector<double> out;
    std::vector<double> scratch;
    gaussian_blur_separable(image, sigma, out, scratch);
    return out;
}

Point climb_to_subpixel_peak(const ImageView& image, std::uint64_t start_row, std::uint64_t start_col,
                             std::uint64_t budget) {
    const std::uint64_t rows = image.rows;
    const std::uint64_t cols = image.cols;
    std::uint64_t row = std::min(start_row, std::max<std::uint64_t>(rows, 1) - 1);
    std::uint64_t col = std::min(start_col, std::max<std::uint64_t>(cols, 1) - 1);
    if (rows == 0 || cols == 0) return {static_cast<double>(row), static_cast<double>(col)};
    for (std::uint64_t step = 0; step < budget; ++step) {
        double best = at(image, row, col);
        std::uint64_t next_row = row;
        std::uint64_t next_col = col;
        const auto consider = [&](std::uint64_t r, std::uint64_t c) {
            const double v = at(image, r, c);
            if (v > best) {
                best = v;
                next_row = r;
                next_col = c;
            }
        };
        if (row > 0) consider(row - 1, col);
        if (row + 1 < rows) consider(row + 1, col);
        if (col > 0) consider(row, col - 1);
        if (col + 1 < cols) consider(row, col + 1);
        if (next_row == row && next_col == col) break;
        row = next_row;
        col = next_col;
    }
    double dy = 0.0;
    double dx = 0.0;
    if (row >= 1 && row + 1 < rows && col >= 1 && col + 1 < cols) {
        const double c = at(image, row, col);
        dy = vertex_offset(at(image, row - 1, col), c, at(image, row + 1, col));
        dx = vertex_offset(at(image, row, col - 1), c, at(image, row, col + 1));
    }
    return {static_cast<double>(row) + dy, static_cast<double>(col) + dx};
}

double default_valley_size(std::uint64_t rows, std::uint64_t cols) {
    return std::max(static_cast<double>(std::max(rows, cols)) / 50.0, 5.0);
}

std::vector<Point> find_peaks_image(const ImageView& image, double valley_size, double threshold_factor,
                                    std::uint64_t max_peaks, const InterruptCheck& interrupt) {
    (void)blur_radius(valley_size);  // refused alike whatever the image
    std::vector<Point> peaks;
    const std::uint64_t rows = image.rows;
    const std::uint64_t cols = image.cols;
    if (rows < 3 || cols < 3) return peaks;
    std::vector<double> residual;
    std::vector<double> scratch;
    gaussian_blur_separable(image, valley_size, residual, scratch, interrupt);
    scratch = {};
    const std::uint64_t n = rows * cols;
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        residual[i] = image.data[i] - residual[i];
        sum += residual[i];
    }
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    double squares = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double d = residual[i] - mean;
        squares += d * d;
    }
    const double threshold = std::sqrt(squares / count) * threshold_factor + mean;

    const PeakSites sites{image, residual, threshold};
    const PeakTiles tiles{rows, cols};
    // A cap of 0 still yields one peak.
    const std::uint64_t cap = std::max<std::uint64_t>(max_peaks, 1);

    // Count the sites of every tile, keeping the first `cap` in row order, which are the
    // whole answer when there are no more; past them every site goes in a bit map.
    std::array<std::uint64_t, PeakTiles::kCount> per_tile{};
    std::vector<std::uint64_t> kept;
    std::optional<SiteBits> beyond_cap;
    sites.for_each([&](std::uint64_t i, std::uint64_t j) {
        const std::uint64_t site = i * cols + j;
        ++per_tile[tiles.of(i, j)];
        if (kept.size() < cap) {
            kept.push_back(site);
            return;
        }
        if (!beyond_cap) {
            beyond_cap.emplace(n);
            for (const std::uint64_t k : kept) beyond_cap->set(k);
        }
        beyond_cap->set(site);
    });
    if (beyond_cap) kept = strongest_spread(*beyond_cap, cols, residual, tiles, per_tile, cap);
    peaks.reserve(kept.size());
    for (const std::uint64_t site : kept) peaks.push_back(climb_to_subpixel_peak(image, site / cols, site % cols, 4));
    return peaks;
}

std::vector<Point> find_peaks_massif(const ImageView& image, std::uint64_t seed_row, std::uint64_t seed_col,
                                     double valley_size, std::uint64_t max_peaks, double dedup_dist,
                                     const InterruptCheck& interrupt) {
    const double dedup_squared = dedup_dist * dedup_dist;
    const std::uint64_t rows = image.rows;
    const std::uint64_t cols = image.cols;
    std::vector<Point> peaks;
    if (seed_row >= rows || seed_col >= cols) return peaks;
    std::vector<double> background;
    {
        std::vector<double> scratch;
        gaussian_blur_separable(image, valley_size, background, scratch, interrupt);
    }
    const auto above = [&](std::uint64_t index) { return image.data[index] > background[index]; };
    const std::uint64_t seed = seed_row * cols + seed_col;
    if (!above(seed)) return peaks;

    // Only the seed's region matters, so only it is filled (4-connected, explicit stack).
    std::vector<std::uint8_t> in_region(rows * cols, 0);
    std::vector<std::uint64_t> stack{seed};
    in_region[seed] = 1;
    while (!stack.empty()) {
        const std::uint64_t p = stack.back();
        stack.pop_back();
        const std::uint64_t r = p / cols;
        const std::uint64_t c = p % cols;
        const auto visit = [&](std::uint64_t q) {
            if (!in_region[q] && above(q)) {
                in_region[q] = 1;
                stack.push_back(q);
            }
        };
        if (r > 0) visit(p - cols);
        if (r + 1 < rows) visit(p + cols);
        if (c > 0) visit(p - 1);
        if (c + 1 < cols) visit(p + 1);
    }
    background = {};

    double sum = 0.0;
    std::uint64_t members = 0;
    for (std::uint64_t i = 0; i < rows * cols; ++i) {
        if (in_region[i]) {
            sum += image.data[i];
            ++members;
        }
    }
    const double mean = sum / static_cast<double>(members);
    const std::uint64_t budget = 2 * (rows + cols);

    peaks.push_back(climb_to_subpixel_peak(image, seed_row, seed_col, budget));
    WorkMeter meter(interrupt);
    for (std::uint64_t i = 0; i < rows * cols; ++i) {
        if (!in_region[i] || image.data[i] <= mean) continue;
        // A climb and a look at every peak kept so far, both of which can be long.
        meter.add(64 + peaks.size());
        const Point p = climb_to_subpixel_peak(image, i / cols, i % cols, budget);
        const std::uint64_t r = saturating_u64(std::round(p.first));
        const std::uint64_t c = saturating_u64(std::round(p.second));
        if (r >= rows || c >= cols || !in_region[r * cols + c]) continue;
        bool duplicate = false;
        if (dedup_squared > 0.0) {
            for (const auto& [a, b] : peaks) {
                const double da = p.first - a;
                const double db = p.second - b;
                if (da * da + db * db < dedup_squared) {
                    duplicate = true;
                    break;
                }
            }
        }
        if (duplicate) continue;
        peaks.push_back(p);
        if (peaks.size() >= max_peaks) break;
    }
    return peaks;
}

}  // namespace kestoral::calibration
