#include "lut/pixel_split.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>

#include "error.h"
#include "lut/bin_axis.h"
#include "math/min_max.h"
#include "math/saturate.h"
#include "pool.h"

namespace kestoral {

namespace {

constexpr double kEdgeEpsilon = 2.220446049250313e-16;

// One clip pass against a half-plane; Inside and Cross are the plane's rules.
template <class Inside, class Cross>
void clip_pass(const Vertex* in, std::size_t n, VertexBuffer& out, Inside&& inside, Cross&& cross) {
    out.n = 0;
    Vertex s = in[n - 1];
    bool s_in = inside(s);
    for (std::size_t k = 0; k < n; ++k) {
        const Vertex e = in[k];
        const bool e_in = inside(e);
        if (e_in) {
            if (!s_in) out.v[out.n++] = cross(s, e);
            out.v[out.n++] = e;
        } else if (s_in) {
            out.v[out.n++] = cross(s, e);
        }
        s = e;
        s_in = e_in;
    }
}

Vertex cross_vertical(const Vertex& s, const Vertex& e, double edge) {
    if (std::fabs(e.x - s.x) < kEdgeEpsilon) return {edge, s.y};
    return {edge, s.y + (e.y - s.y) * ((edge - s.x) / (e.x - s.x))};
}

Vertex cross_horizontal(const Vertex& s, const Vertex& e, double edge) {
    if (std::fabs(e.y - s.y) < kEdgeEpsilon) return {s.x, edge};
    return {s.x + (e.x - s.x) * ((edge - s.y) / (e.y - s.y)), edge};
}

inline double area4(const std::array<Vertex, 4>& q) {
    double sum = 0.0;
    sum += q[0].x * q[1].y - q[1].x * q[0].y;
    sum += q[1].x * q[2].y - q[2].x * q[1].y;
    sum += q[2].x * q[3].y - q[3].x * q[2].y;
    sum += q[3].x * q[0].y - q[0].x * q[3].y;
    return sum * 0.5;
}

// Smallest and largest of four values by strict comparisons seeded with the first.
inline std::pair<double, double> extremes4(double a, double b, double c, double d) {
    double lo = a;
    double hi = a;
    for (const double x : {b, c, d}) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    return {lo, hi};
}

// Whether clipping to the rectangle would keep every vertex as it is.
inline bool inside_rect(const std::array<Vertex, 4>& q, double x0, double x1, double y0, double y1) {
    bool all = true;
    for (const Vertex& p : q) all &= p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1;
    return all;
}

template <class Index>
struct SplitEntry {
    double weight;
    Index pixel;
    std::uint32_t bin;
};

// Blocks of pieces the size of a huge page, handed out in turn from one array:
// chunks running at once fill different blocks, so their threads fault different
// pages in, and a chunk hands the rest of its block on to a later one, so the
// pages written are dense in the array whatever each chunk holds.
template <class Entry>
class PieceBlocks {
public:
    explicit PieceBlocks(std::uint64_t capacity) : store_(capacity) {}

    // The next free block; empty once the array is used up.
    std::span<Entry> claim() {
        const std::uint64_t begin = next_.fetch_add(kBlock, std::memory_order_relaxed);
        if (begin >= store_.size()) return {};
        return {store_.data() + begin, std::min<std::uint64_t>(kBlock, store_.size() - begin)};
    }
    // The unused end of a block a finished chunk handed back, if any.
    std::span<Entry> take_rest() {
        const std::lock_guard<std::mutex> lock(rests_mutex_);
        if (rests_.empty()) return {};
        const std::span<Entry> rest = rests_.back();
        rests_.pop_back();
        return rest;
    }
    void hand_back(std::span<Entry> rest) {
        if (rest.empty()) return;
        const std::lock_guard<std::mutex> lock(rests_mutex_);
        rests_.push_back(rest);
    }
    void release() { EntryArray<Entry>().swap(store_); }

private:
    static constexpr std::uint64_t kBlock = (std::uint64_t{1} << 21) / sizeof(Entry);
    EntryArray<Entry> store_;
    std::atomic<std::uint64_t> next_{0};
    std::mutex rests_mutex_;
    std::vector<std::span<Entry>> rests_;
};

// A chunk's pieces in pixel order: runs in the blocks it was given, then, once
// the array is used up, a vector of its own.
template <class Entry>
class ChunkPieces {
public:
    void start(PieceBlocks<Entry>& blocks) {
        const std::span<Entry> rest = blocks.take_rest();
        run_ = next_ = rest.data();
        end_ = rest.data() + rest.size();
    }
    void push(const Entry& e, PieceBlocks<Entry>& blocks) {
        if (next_ == end_ && !refill(blocks)) {
            spill_.push_back(e);
            return;
        }
        *next_++ = e;
    }
    void finish(PieceBlocks<Entry>& blocks) {
        close_run();
        blocks.hand_back(std::span<Entry>(next_, end_));
    }
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const std::span<Entry> run : runs_)
            for (const Entry& e : run) visit(e);
        for (const Entry& e : spill_) visit(e);
    }
    void release() { std::vector<Entry>().swap(spill_); }

private:
    void close_run() {
        if (next_ != run_) runs_.emplace_back(run_, next_);
        run_ = next_;
    }
    bool refill(PieceBlocks<Entry>& blocks) {
        if (!spill_.empty()) return false;
        const std::span<Entry> block = blocks.claim();
        if (block.empty()) return false;
        close_run();
        run_ = next_ = block.data();
        end_ = block.data() + block.size();
        return true;
    }

    std::vector<std::span<Entry>> runs_;
    Entry* run_ = nullptr;
    Entry* next_ = nullptr;
    Entry* end_ = nullptr;
    std::vector<Entry> spill_;
};

}  // namespace

double polygon_area(std::span<const Vertex> v) {
    const std::size_t n = v.size();
    if (n < 3) return 0.0;
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < n; ++k) sum += v[k].x * v[k + 1].y - v[k + 1].x * v[k].y;
    sum += v[n - 1].x * v[0].y - v[0].x * v[n - 1].y;
    return sum * 0.5;
}

std::span<const Vertex> clip_polygon_to_rect(const std::array<Vertex, 4>& polygon, double x0, double x1, double y0,
                                             double y1, VertexBuffer& a, VertexBuffer& b) {
    const Vertex* cur = polygon.data();
    std::size_t n = 4;
    VertexBuffer* next = &a;
    // A pass whose half-plane holds every vertex gives them back unchanged and in
    // order, so it is skipped; most passes are such (the rectangle's y range is
    // usually the polygon's own).
    const auto pass = [&](auto&& inside, auto&& cross) {
        bool all = true;
        for (std::size_t k = 0; k < n; ++k) all &= inside(cur[k]);
        if (all) return true;
        clip_pass(cur, n, *next, inside, cross);
        cur = next->v.data();
        n = next->n;
        next = next == &a ? &b : &a;
        return n != 0;
    };
    const bool kept = pass([&](const Vertex& p) { return p.x >= x0; },
                           [&](const Vertex& s, const Vertex& e) { return cross_vertical(s, e, x0); }) &&
                      pass([&](const Vertex& p) { return p.x <= x1; },
                           [&](const Vertex& s, const Vertex& e) { return cross_vertical(s, e, x1); }) &&
                      pass([&](const Vertex& p) { return p.y >= y0; },
                           [&](const Vertex& s, const Vertex& e) { return cross_horizontal(s, e, y0); }) &&
                      pass([&](const Vertex& p) { return p.y <= y1; },
                           [&](const Vertex& s, const Vertex& e) { return cross_horizontal(s, e, y1); });
    if (!kept) {
        b.n = 0;
        return {};
    }
    if (cur != b.v.data()) {
        std::copy(cur, cur + n, b.v.begin());
        b.n = n;
    }
    return b.view();
}

void normalize_bins(std::span<const std::uint64_t> indptr, std::span<double> coefficients) {
    if (indptr.size() < 2) return;
    const std::size_t n_bins = indptr.size() - 1;
    if (indptr.back() > coefficients.size())
        equality_fault("normalize_bins: row starts beyond the coefficients", indptr.back(), coefficients.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_bins, 16), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t bin = r.begin(); bin != r.end(); ++bin) {
            const std::uint64_t start = indptr[bin];
            const std::uint64_t end = indptr[bin + 1];
            if (start >= end) continue;
            double s = 0.0;
            for (std::uint64_t e = start; e < end; ++e) s += coefficients[e];
            if (s > 0.0)
                for (std::uint64_t e = start; e < end; ++e) coefficients[e] /= s;
        }
    });
}

CornerMaps corner_maps(const DetectorGeometry& geometry, RadialUnit unit) {
    const std::uint64_t r1 = geometry.n1 + 1;
    const std::uint64_t r2 = geometry.n2 + 1;
    std::uint64_t count = 0;
    if (geometry.n1 == std::numeric_limits<std::uint64_t>::max() ||
        geometry.n2 == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(r1, r2, &count) ||
        count > std::numeric_limits<std::size_t>::max() / sizeof(double))
        throw ValueError("image shape too large for a pixel-splitting table");
    const RadialConverter convert(unit, geometry.poni.wavelength);
    const Rotation rot = Rotation::of(geometry.poni);
    CornerMaps maps;
    // Left unwritten here, the pages are faulted in by the threads that fill them.
    maps.radial.resize(count);
    maps.chi.resize(count);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, r1, 4), [&](const tbb::blocked_range<std::uint64_t>& rows) {
        for (std::uint64_t d = rows.begin(); d != rows.end(); ++d) {
            for (std::uint64_t j = 0; j < r2; ++j) {
                const PointAngles a =
                    point_angles(geometry.poni, rot, static_cast<double>(d), static_cast<double>(j));
                maps.radial[d * r2 + j] = convert(a.tth);
                maps.chi[d * r2 + j] = a.chi;
            }
        }
    });
    return maps;
}

namespace {

template <class Index>
CsrLut assemble_pixel_split(const DetectorGeometry& geometry, std::span<const double> radial,
                            std::span<const double> chi, CornerMaps&& corners, const BinAxis& axis) {
    const std::uint64_t n_bins = axis.n;
    const std::uint64_t n1 = geometry.n1;
    const std::uint64_t n2 = geometry.n2;
    const std::uint64_t r2 = n2 + 1;
    const std::int64_t n_bins_s = static_cast<std::int64_t>(n_bins);

    // Contiguous row blocks; entries come out of each block in pixel order, and
    // blocks are joined in order, so the chunking never shows in the table.
    std::uint64_t n_chunks = std::min<std::uint64_t>(n1, 256);
    while (n_chunks > 1 && n_chunks * n_bins > (std::uint64_t{1} << 25)) n_chunks /= 2;
    n_chunks = std::max<std::uint64_t>(n_chunks, 1);
    // Two pieces a pixel, in one array whose pages commit in huge pages as the
    // chunks fill its blocks: a vector per chunk took a small-page fault every
    // 4 KiB, most of a process's first build.
    constexpr std::uint64_t kPiecesPerPixel = 2;
    std::uint64_t reserved = 0;
    if (__builtin_mul_overflow(n1 * n2, kPiecesPerPixel, &reserved) ||
        reserved > std::numeric_limits<std::size_t>::max() / sizeof(SplitEntry<Index>))
        throw ValueError("image shape too large for a pixel-splitting table");
    PieceBlocks<SplitEntry<Index>> piece_blocks(reserved);
    std::vector<ChunkPieces<SplitEntry<Index>>> chunk_entries(n_chunks);
    // Every pixel's footprint area, for the pieces' shares of their pixels.
    FrameBuffer footprint_area(n1 * n2);
    std::vector<std::vector<std::uint64_t>> chunk_counts(n_chunks);

    // The pixel's footprint: its four corners, χ moved next to the centre's.
    const auto footprint = [&](std::uint64_t i, std::uint64_t j, std::uint64_t p) {
        const std::uint64_t k00 = i * r2 + j;
        const std::uint64_t k01 = k00 + 1;
        const std::uint64_t k11 = k00 + r2 + 1;
        const std::uint64_t k10 = k00 + r2;
        const double m = chi[p];
        return std::array<Vertex, 4>{{
            {corners.radial[k00], unwrap_chi(corners.chi[k00], m)},
            {corners.radial[k01], unwrap_chi(corners.chi[k01], m)},
            {corners.radial[k11], unwrap_chi(corners.chi[k11], m)},
            {corners.radial[k10], unwrap_chi(corners.chi[k10], m)},
        }};
    };

    tbb::parallel_for(std::uint64_t{0}, n_chunks, [&](std::uint64_t c) {
        const std::uint64_t row0 = n1 * c / n_chunks;
        const std::uint64_t row1 = n1 * (c + 1) / n_chunks;
        ChunkPieces<SplitEntry<Index>>& out = chunk_entries[c];
        out.start(piece_blocks);
        std::vector<std::uint64_t>& counts = chunk_counts[c];
        counts.assign(n_bins, 0);
        VertexBuffer buf_a;
        VertexBuffer buf_b;
        for (std::uint64_t i = row0; i < row1; ++i) {
            for (std::uint64_t j = 0; j < n2; ++j) {
                const std::uint64_t p = i * n2 + j;
                const std::array<Vertex, 4> poly = footprint(i, j, p);
                const double area = area4(poly);
                footprint_area[p] = std::fabs(area);
                if (area == 0.0) {
                    const double q = axis.position(radial[p]);
                    if (q < 0.0) continue;
                    const std::int64_t b = saturating_i64(std::floor(q));
                    if (b < n_bins_s) {
                        out.push({1.0, static_cast<Index>(p), static_cast<std::uint32_t>(b)}, piece_blocks);
                        ++counts[static_cast<std::uint64_t>(b)];
                    }
                    continue;
                }
                const auto [rmin, rmax] = extremes4(poly[0].x, poly[1].x, poly[2].x, poly[3].x);
                std::int64_t lo = axis.floor_index(rmin);
                std::int64_t hi = axis.floor_index(rmax);
                if (hi < 0 || lo >= n_bins_s) continue;
                lo = std::max<std::int64_t>(lo, 0);
                hi = std::min<std::int64_t>(hi, n_bins_s - 1);
                const auto [ymin, ymax] = extremes4(poly[0].y, poly[1].y, poly[2].y, poly[3].y);
                for (std::int64_t b = lo; b <= hi; ++b) {
                    const double left = axis.left(b);
                    const double right = axis.width + left;
                    double a;
                    // A footprint inside its only bin is its own piece, and its
                    // area is already known (same terms, same order).
                    if (lo == hi && inside_rect(poly, left, right, ymin, ymax)) {
                        a = area;
                    } else {
                        const std::span<const Vertex> piece =
                            clip_polygon_to_rect(poly, left, right, ymin, ymax, buf_a, buf_b);
                        if (piece.size() < 3) continue;
                        a = polygon_area(piece);
                    }
                    if (a == 0.0 || std::isnan(a)) continue;
                    out.push({std::fabs(a), static_cast<Index>(p), static_cast<std::uint32_t>(b)}, piece_blocks);
                    ++counts[static_cast<std::uint64_t>(b)];
                }
            }
        }
        out.finish(piece_blocks);
    });

    CsrLut lut;
    lut.n_pixels = n1 * n2;
    lut.origin = axis.origin;
    lut.bin_width = axis.width;
    lut.has_data = true;
    lut.indptr.assign(n_bins + 1, 0);
    EntryArray<Index> indices;
    const auto scatter = [&] {
        // Row starts, and in the counts each chunk's first slot per bin.
        for (std::uint64_t b = 0; b < n_bins; ++b) {
            std::uint64_t pos = lut.indptr[b];
            for (std::uint64_t c = 0; c < n_chunks; ++c) {
                const std::uint64_t k = chunk_counts[c][b];
                chunk_counts[c][b] = pos;
                pos += k;
            }
            lut.indptr[b + 1] = pos;
        }
        const std::uint64_t total = lut.indptr[n_bins];
        // Every slot is written once below, which faults the pages in on the
        // scattering threads.
        indices.resize(total);
        lut.data.resize(total);
        tbb::parallel_for(std::uint64_t{0}, n_chunks, [&](std::uint64_t c) {
            std::vector<std::uint64_t>& cursor = chunk_counts[c];
            chunk_entries[c].for_each([&](const SplitEntry<Index>& e) {
                const std::uint64_t slot = cursor[e.bin]++;
                indices[slot] = e.pixel;
                lut.data[slot] = e.weight;
            });
            chunk_entries[c].release();
            std::vector<std::uint64_t>().swap(cursor);
        });
        piece_blocks.release();
    };
    // Large arrays go back to the system page by page; the dead ones do so on
    // other threads while the table is put together.
    invoke_in_parallel(scatter, [&] { FrameBuffer().swap(corners.radial); }, [&] { FrameBuffer().swap(corners.chi); });
    // A piece's share of its pixel is its area over the footprint's; a pixel
    // without area went whole into one bin. Each bin's shares and coefficients
    // are summed in one pass, before it is normalised.
    std::vector<double> pixel_equivalents(n_bins, 0.0);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_bins, 16),
                      [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
                              const std::uint64_t start = lut.indptr[b];
                              const std::uint64_t end = lut.indptr[b + 1];
                              double w = 0.0;
                              double sum = 0.0;
                              for (std::uint64_t e = start; e < end; ++e) {
                                  // A bin's pixels lie on a ring, a row apart each.
                                  if (e + 16 < end) __builtin_prefetch(footprint_area.data() + indices[e + 16]);
                                  const double whole = footprint_area[indices[e]];
                                  w += whole > 0.0 ? lut.data[e] / whole : 1.0;
                                  sum += lut.data[e];
                              }
                              pixel_equivalents[b] = w;
                              if (sum > 0.0)
                                  for (std::uint64_t e = start; e < end; ++e) lut.data[e] /= sum;
                          }
                      });
    invoke_in_parallel([&] { set_merge_scale(lut, std::move(pixel_equivalents)); },
                       [&] { FrameBuffer().swap(footprint_area); });
    if constexpr (sizeof(Index) == 4)
        lut.indices32 = std::move(indices);
    else
        lut.indices64 = std::move(indices);
    return lut;
}

}  // namespace

CsrLut build_pixel_split_lut1d(const DetectorGeometry& geometry, std::span<const double> radial,
                               std::span<const double> chi, std::optional<std::pair<double, double>> radial_range,
                               std::uint64_t n_bins, RadialUnit unit) {
    const std::uint64_t n_pixels = pixel_count(geometry.n1, geometry.n2);
    if (radial.size() != n_pixels) equality_fault("radial map does not match the image shape", radial.size(), n_pixels);
    if (chi.size() != n_pixels) equality_fault("chi map does not match the image shape", chi.size(), n_pixels);
    if (n_bins == 0) throw ValueError("n_points must be positive");
    if (n_bins >= (std::uint64_t{1} << 32)) throw ValueError("too many bins for a pixel-splitting table");
    if (n_pixels == 0) throw ValueError("image has no pixels");

    CornerMaps corners = corner_maps(geometry, unit);
    BinAxis axis;
    if (radial_range) {
        axis = BinAxis::spanning(radial_range->first, radial_range->second, kAxisPad, n_bins);
    } else {
        const auto [lo, hi] = min_max(corners.radial);
        axis = BinAxis::spanning(lo, hi, kAxisPad, n_bins);
    }
    if (narrow_indices_fit(n_pixels))
        return assemble_pixel_split<std::uint32_t>(geometry, radial, chi, std::move(corners), axis);
    return assemble_pixel_split<std::uint64_t>(geometry, radial, chi, std::move(corners), axis);
}

}  // namespace kestoral
