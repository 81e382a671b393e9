// Prints a 64-bit hash of every map, table and result on a spread of geometries,
// shapes, images (NaN, ±inf, -0.0, negative pixels), masks, units and methods,
// under 1, 3 and 8 threads. Run it before and after a change to the hot paths:
// the outputs must not move by a single bit.
//   bit_hash            every case
//   bit_hash --quick    without the 2048 x 2048 cases
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_common.h"
#include "geometry.h"
#include "image_view.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods.h"
#include "integration/methods_2d.h"
#include "integration/integrator_state.h"
#include "lut/azimuthal.h"
#include "lut/counting_csr.h"
#include "lut/integrate.h"
#include "lut/pixel_split.h"
#include "math/histogram.h"

using namespace kestoral;

namespace {

// Hashes raw bytes in order, folding each byte in by xor followed by a multiply. Any change in bit
// pattern, order or length changes h, so -0.0 and 0.0, or NaNs with different bits, hash
// differently.
struct Hasher {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 0x100000001b3ull;
        }
    }
};

// Every emitted line starts with prefix, and each case function overwrites it before emitting.
// Because it is global, cases must run one at a time.
std::string prefix;
// Points at the output vector of the current thread-count pass. main sets it before run_all, and
// emit dereferences it without a check.
std::vector<std::string>* lines = nullptr;

template <class T>
void emit(const std::string& name, std::span<const T> v) {
    Hasher h;
    h.bytes(v.data(), v.size() * sizeof(T));
    char buf[64];
    // Writes the element count (not bytes) and the hash as 16 hex digits, which fits well within
    // 64 bytes.
    std::snprintf(buf, sizeof buf, " %zu %016llx", v.size(), static_cast<unsigned long long>(h.h));
    lines->push_back(prefix + name + buf);
}
// Accepts vectors with any allocator and forwards them as a span of their elements.
template <class T, class A>
void emit(const std::string& name, const std::vector<T, A>& v) {
    emit(name, std::span<const T>(v));
}
void emit_opt(const std::string& name, const std::optional<std::vector<double>>& v) {
    // An absent optional prints "none", so an output that gains or loses errors or std shows up as
    // a changed line.
    if (v) emit(name, *v);
    else lines->push_back(prefix + name + " none");
}
void emit(const std::string& name, const Integration1dOutput& o) {
    emit(name + ".radial", o.radial);
    emit(name + ".intensity", o.intensity);
    emit_opt(name + ".errors", o.errors);
    emit_opt(name + ".std", o.azimuthal_std);
}
void emit(const std::string& name, const Integration2dOutput& o) {
    emit(name + ".intensity", o.intensity);
    emit_opt(name + ".errors", o.errors);
}
void emit(const std::string& name, const RawSums1d& o) {
    emit(name + ".radial", o.radial);
    emit(name + ".signal", o.signal);
    emit(name + ".norm", o.normalization);
    emit_opt(name + ".var", o.variance);
}
// Both index arrays are hashed. The origin and bin width are packed into a two-element array, so a
// change to either moves the ".axis" hash.
void emit(const std::string& name, const CsrLut& t) {
    emit(name + ".indptr", t.indptr);
    emit(name + ".idx32", t.indices32);
    emit(name + ".idx64", t.indices64);
    emit(name + ".data", t.data);
    const double axis[2] = {t.origin, t.bin_width};
    emit(name + ".axis", std::span<const double>(axis, 2));
}
void emit(const std::string& name, const HistogramOutput& o) {
    emit(name + ".centres", o.centres);
    emit(name + ".means", o.means);
    emit_opt(name + ".errors", o.errors);
}

// The PONI lies 1.2e-3 / 1e-4 = 12 pixels down and 1.1e-3 / 1.5e-4 ≈ 7.3 pixels across, inside a
// shape such as 37 x 53. reference_poni's 0.061 / 75e-6 ≈ 813 and 0.094 / 75e-6 ≈ 1253 lie outside
// every small shape.
PoniGeometry on_detector() {
    PoniGeometry g;
    g.pixel1 = 1e-4;
    g.pixel2 = 1.5e-4;
    g.distance = 0.05;
    g.poni1 = 1.2e-3;
    g.poni2 = 1.1e-3;
    g.rot1 = 0.01;
    g.rot2 = -0.02;
    g.rot3 = 0.03;
    g.wavelength = 1e-10;
    return g;
}

// Values start uniform in [-50, 1000). Then n / 97 + 1 random positions, possibly repeating, get
// one of six specials: 21 draws for n = 1961 (37 x 53), and one for n = 17.
std::vector<double> hostile_image(std::uint64_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-50.0, 1000.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), -0.0, 0.0, -1.0};
    for (std::uint64_t k = 0; k < n / 97 + 1; ++k) v[rng() % n] = specials[rng() % 6];
    return v;
}

std::shared_ptr<const Mask> random_mask(std::uint64_t n1, std::uint64_t n2, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto m = std::make_shared<Mask>();
    m->rows = n1;
    m->cols = n2;
    m->data.resize(n1 * n2);
    // Roughly one pixel in seven is set to 1, and the pattern depends only on the seed.
    for (auto& b : m->data) b = (rng() % 7 == 0) ? 1 : 0;
    return m;
}

const char* method_name(IntegrationMethod m) {
    switch (m.kind) {
        case IntegrationMethod::Kind::Histogram: return "hist";
        case IntegrationMethod::Kind::Counting: return "count";
        case IntegrationMethod::Kind::PixelSplit: return "split";
        case IntegrationMethod::Kind::Supersampled: return "ss";
    }
    return "?";
}

void geometry_case(const std::string& tag, const DetectorGeometry& g) {
    prefix = tag + " ";
    const TthChi tc = tth_chi_array(g);
    emit("tth_chi.tth", tc.tth);
    emit("tth_chi.chi", tc.chi);
    emit("solid_angle", solid_angle_array(g));
    emit("polarization", polarization_array(0.7, tc.tth, tc.chi));
    // Every pixel corner, as the pixel-splitting tables reach them.
    PlanePoints cg;
    // The grid has (n1 + 1) x (n2 + 1) points, with the row index in d1 and the column in d2; a 37
    // x 53 shape gives 38 x 54 = 2052 points.
    for (std::uint64_t d = 0; d <= g.n1; ++d)
        for (std::uint64_t j = 0; j <= g.n2; ++j) cg.d1.push_back(double(d)), cg.d2.push_back(double(j));
    const TthChi at = tth_chi_at(g, cg.d1, cg.d2);
    emit("tth_chi_at.tth", at.tth);
    emit("tth_chi_at.chi", at.chi);
    for (RadialUnit u : {RadialUnit::TwoThetaRad, RadialUnit::TwoThetaDeg, RadialUnit::QInvAngstrom, RadialUnit::QInvNm}) {
        const CornerMaps c = corner_maps(g, u);
        emit("corners" + std::to_string(int(u)) + ".radial", c.radial);
        emit("corners" + std::to_string(int(u)) + ".chi", c.chi);
    }
}

void integrator_case(const std::string& tag, const PoniGeometry& poni, std::uint64_t n1, std::uint64_t n2,
                     IntegrationMethod method, RadialUnit unit, std::optional<double> pol,
                     std::optional<RadialRange> range, bool masked, std::uint64_t n_points, bool full) {
    // The prefix records method, unit and which of polarization, range and mask are on, but not
    // n_points or full.
    prefix = tag + " " + method_name(method) + " u" + std::to_string(int(unit)) + (pol ? " pol" : "") +
             (range ? " range" : "") + (masked ? " mask" : "") + " ";
    auto state = build_integrator_state(poni, method, unit, pol, range);
    // Seeds come from the shape. For 37 x 53, the mask uses 37 × 31 + 53 = 1200 and the image 37 ×
    // 7 + 53 = 312, so each shape gets its own repeatable data.
    if (masked) state->set_mask(random_mask(n1, n2, n1 * 31 + n2));
    const std::vector<double> image = hostile_image(n1 * n2, n1 * 7 + n2);
    const ImageView view{image, n1, n2};
    emit("plain", integrate1d_from_slice(*state, view, n_points));
    // The maps are taken from the same state the plain integration above used.
    const GeometrySnapshot maps = ensure_geometry(*state, n1, n2);
    emit("map.tth", *maps->tth);
    emit("map.radial", *maps->radial);
    emit("map.chi", *maps->chi);
    emit("map.solid_angle", *maps->solid_angle);
    emit("map.polarization", *maps->polarization);
    emit("map.corrections", *maps->corrections);
    emit("variance", integrate1d_with_variance_from_slice(*state, view, n_points));
    emit("std", integrate1d_with_azimuthal_std(*state, view, n_points, false));
    emit("std_err", integrate1d_with_azimuthal_std(*state, view, n_points, true));
    // The histogram has no lookup table, so building and applying tables runs only for the other
    // three methods.
    if (method.kind != IntegrationMethod::Kind::Histogram) {
        Lut1dKey key;
        // Maps the method kind to the table kind; anything other than Counting or PixelSplit
        // becomes Supersampled.
        key.kind = method.kind == IntegrationMethod::Kind::Counting    ? Lut1dKind::Counting
                   : method.kind == IntegrationMethod::Kind::PixelSplit ? Lut1dKind::PixelSplit
                                                                        : Lut1dKind::Supersampled;
        key.n_ss = method.n_ss;
        key.radial_range = range;
        key.n_bins = n_points;
        key.unit = unit;
        const Lut1dGuard guard = get_or_build_lut1d(*state, key, *maps);
        emit("table", guard.table());
        emit("raw", integrate1d_raw_sums(*state, view, n_points, false, "raw"));
        emit("raw_var", integrate1d_raw_sums(*state, view, n_points, true, "raw"));
        // A second hostile array serves as variance. Its seed 99 does not depend on the shape.
        const std::vector<double> var = hostile_image(n1 * n2, 99);
        std::optional<std::span<const std::uint8_t>> m;
        // The mask span is passed only when set_mask ran above; otherwise m stays empty.
        if (state->mask) m = std::span<const std::uint8_t>(state->mask->data);
        emit("std_var", apply_lut1d_with_std(image, guard.table(), m, maps->corrections_span(), var));
        emit("apply_var", apply_lut1d_with_variance(image, var, guard.table(), m, maps->corrections_span()));
        emit("apply", apply_lut1d(image, guard.table(), m, maps->corrections_span()));
        emit("apply_poisson", apply_lut1d_poisson(image, guard.table(), m, maps->corrections_span()));
    }
    // Cases called with full false skip every 2-D integration.
    if (!full) return;
    // Radial bins for 2-D: 50 points give 26, and 500 give 251.
    const std::uint64_t nr = n_points / 2 + 1;
    emit("2d", integrate2d_from_slice(*state, view, nr, 36));
    emit("2d_var", integrate2d_with_variance_from_slice(*state, view, nr, 36));
    emit("2d_pair", integrate2d_with_azimuthal_range_from_slice(*state, view, nr, 20, -3.0, 0.3));
    emit("2d_pair_var", integrate2d_with_variance_and_azimuthal_range_from_slice(*state, view, nr, 7, 0.5, 1.0));
}

void histogram_direct(const std::string& tag) {
    prefix = tag + " ";
    // One generator serves all four sizes, so each size's radial values depend on the draws made
    // for the sizes before it.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 3.0);
    for (std::uint64_t n : {1ull, 100ull, 70000ull, 300001ull}) {
        std::vector<double> radial(n);
        for (double& x : radial) x = u(rng);
        const std::vector<double> values = hostile_image(n, n);
        const std::vector<double> var = hostile_image(n, n + 1);
        const auto mask = random_mask(1, n, n);
        const std::string s = std::to_string(n);
        emit("h" + s, histogram1d(radial, values, 333, std::nullopt));
        emit("hm" + s, histogram1d(radial, values, 333, std::span<const std::uint8_t>(mask->data)));
        emit("hv" + s, histogram1d_with_variance(radial, values, var, 1000, std::nullopt));
        // NaN radial values, the first one too, and zero extremes of either sign.
        std::vector<double> odd = radial;
        // For n = 1 only the first entry becomes NaN; for n = 100, two more draws follow.
        odd[0] = std::numeric_limits<double>::quiet_NaN();
        for (std::uint64_t k = 0; k < n / 50; ++k) odd[rng() % n] = std::numeric_limits<double>::quiet_NaN();
        emit("hnan" + s, histogram1d(odd, values, 100, std::nullopt));
        // Only the first entry changes to -0.0, and the other NaNs stay in place for this case.
        odd[0] = -0.0;
        emit("hzero" + s, histogram1d_with_variance(odd, values, var, 100, std::span<const std::uint8_t>(mask->data)));
        std::vector<double> neg = radial;
        for (double& x : neg) x = -x;
        // All radial values become zero or negative, with an exact 0.0 at the middle index.
        neg[n / 2] = 0.0;
        emit("hneg" + s, histogram1d(neg, values, 7, std::nullopt));
        emit("bins" + s, bin_indices(radial, 0.1, 0.01));
    }
}

void run_all(bool quick) {
    const PoniGeometry ref = bench::reference_poni();
    const PoniGeometry on = on_detector();
    struct Shape {
        std::uint64_t n1, n2;
    };
    // Includes one-row and one-column shapes, and each shape runs under both geometries.
    for (const Shape s : {Shape{1, 17}, Shape{17, 1}, Shape{37, 53}, Shape{24, 16}, Shape{257, 129}, Shape{301, 433}}) {
        const std::string sh = std::to_string(s.n1) + "x" + std::to_string(s.n2);
        geometry_case("geo ref " + sh, {ref, s.n1, s.n2});
        geometry_case("geo on " + sh, {on, s.n1, s.n2});
    }
    const IntegrationMethod methods[] = {IntegrationMethod::histogram(), IntegrationMethod::counting(),
                                         IntegrationMethod::pixel_split(), IntegrationMethod::supersampled(2)};
    // Per shape this is 2 geometries × 4 methods × 2 units × 2 variants = 32 full cases, plus 8
    // ranged cases below, or 160 across the four shapes.
    for (const Shape s : {Shape{1, 17}, Shape{37, 53}, Shape{24, 16}, Shape{301, 433}}) {
        const std::string sh = std::to_string(s.n1) + "x" + std::to_string(s.n2);
        for (const auto& [name, poni] : {std::pair{"ref", ref}, std::pair{"on", on}})
            for (const IntegrationMethod m : methods)
                for (RadialUnit u : {RadialUnit::TwoThetaDeg, RadialUnit::QInvNm}) {
                    const std::string tag = std::string(name) + " " + sh;
                    integrator_case(tag, poni, s.n1, s.n2, m, u, std::nullopt, std::nullopt, false, 50, true);
                    // The second variant adds polarization 0.7 and a mask.
                    integrator_case(tag, poni, s.n1, s.n2, m, u, 0.7, std::nullopt, true, 50, true);
                }
        for (const IntegrationMethod m : methods) {
            integrator_case("ref " + sh, ref, s.n1, s.n2, m, RadialUnit::TwoThetaRad, std::nullopt,
                            RadialRange{0.2, 0.6}, false, 80, false);
            integrator_case("on " + sh, on, s.n1, s.n2, m, RadialUnit::QInvAngstrom, 0.3, RadialRange{1.0, 3.0}, true,
                            80, false);
        }
    }
    histogram_direct("hist");
    // --quick stops here, before the 2048 x 2048 cases.
    if (quick) return;
    geometry_case("geo ref 2048", {ref, 2048, 2048});
    for (const IntegrationMethod m : {IntegrationMethod::histogram(), IntegrationMethod::counting(),
                                      IntegrationMethod::pixel_split()}) {
        integrator_case("big", ref, 2048, 2048, m, RadialUnit::TwoThetaDeg, std::nullopt, std::nullopt, false, 1000,
                        false);
        integrator_case("big", ref, 2048, 2048, m, RadialUnit::TwoThetaDeg, 0.9, std::nullopt, true, 1000, false);
    }
    // Only this 2048 x 2048 case runs with full set, adding the 2-D integrations with 500 points,
    // which gives 251 radial bins.
    integrator_case("big", ref, 2048, 2048, IntegrationMethod::pixel_split(), RadialUnit::TwoThetaDeg, std::nullopt,
                    std::nullopt, false, 500, true);
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is checked; any other value runs every case.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    std::vector<std::string> reference;
    int status = 0;
    // The 1-thread pass runs first and becomes the reference that the 3- and 8-thread passes must
    // match line for line.
    for (int threads : {1, 3, 8}) {
        std::vector<std::string> out;
        lines = &out;
        // The arena limits the TBB work inside execute to that many threads.
        tbb::task_arena arena(threads);
        arena.execute([&] { run_all(quick); });
        // True only on the first pass (1 thread), since run_all always emits lines. Its output is
        // the only one printed to stdout.
        if (reference.empty()) {
            reference = out;
            for (const std::string& l : out) std::printf("%s\n", l.c_str());
            continue;
        }
        if (out != reference) {
            std::fprintf(stderr, "%d threads differ from 1 thread\n", threads);
            // Lists differing pairs, reference first. If the line counts differ, lines past the
            // shorter list are not shown, though status is still set.
            for (std::size_t i = 0; i < out.size() && i < reference.size(); ++i)
                if (out[i] != reference[i]) std::fprintf(stderr, "  %s\n  %s\n", reference[i].c_str(), out[i].c_str());
            status = 1;
        }
    }
    // Nonzero when any pass differed from the 1-thread output.
    return status;
}
