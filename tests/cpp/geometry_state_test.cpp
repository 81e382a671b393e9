/*
 * Tests the cached per-shape geometry held by an IntegratorState. ensure_geometry builds a
 * snapshot of 2θ, radial, χ, solid-angle, polarization and correction maps for an image shape, and
 * returns that same snapshot while the shape stays the same. Changing the unit or the polarization
 * factor swaps in new arrays for only part of the snapshot. The tests check which arrays are
 * shared, which are new, and how lut_invalidations counts table resets. Failures must leave the
 * snapshot, the stored unit and the counter as they were, and concurrent callers must only ever
 * see whole snapshots. Method-name parsing, state construction and the poisoning RwLock are
 * covered too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "geometry.h"
#include "integration/corrections.h"
#include "integration/integrator_state.h"
#include "rw_lock.h"
#include "test_support.h"

namespace kestoral {
namespace {

// Fixed geometry used by every state in this file. Only the wavelength varies, so tests can set it
// to zero to force the q-conversion error.
PoniGeometry poni(double wavelength = 1e-10) {
    return testing::poni_geometry(1e-4, 1.2e-4, 0.1, 4e-3, 7e-3, 0.02, -0.01, 0.3, wavelength);
}

// Builds a pixel-splitting state with no radial range. Unit, polarization factor and wavelength
// are the settings the tests vary.
std::shared_ptr<IntegratorState> make_state(RadialUnit unit = RadialUnit::TwoThetaRad,
                                            std::optional<double> factor = std::nullopt, double wavelength = 1e-10) {
    return build_integrator_state(poni(wavelength), IntegrationMethod::pixel_split(), unit, factor, std::nullopt);
}

using kestoral::testing::same_bits;

// Runs f and returns the message of the fault it throws. ValueError messages get a prefix so the
// two kinds can be told apart, and "<no fault>" comes back when nothing is thrown. Any other
// exception type passes through to the test.
std::string fault_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InternalFault& e) {
        return e.what();
    } catch (const ValueError& e) {
        return std::string("ValueError: ") + e.what();
    }
    return "<no fault>";
}

// A snapshot is rebuilt only when the (n1, n2) pair changes, and each rebuild adds exactly one
// invalidation.
TEST(GeometryState, ComputesOncePerShape) {
    auto state = make_state();
    const GeometrySnapshot empty = state->geometry_state.snapshot();
    EXPECT_EQ(empty->n1, 0u);
    EXPECT_EQ(empty->size(), 0u);
    // Invalidations are compared against this baseline, not against zero.
    const std::uint64_t before = state->lut_invalidations();

    const GeometrySnapshot a = ensure_geometry(*state, 100, 200);
    EXPECT_EQ(a->n1, 100u);
    EXPECT_EQ(a->n2, 200u);
    for (const SharedArray* m : {&a->tth, &a->radial, &a->chi, &a->solid_angle, &a->polarization, &a->corrections})
        EXPECT_EQ((*m)->size(), 20000u);
    EXPECT_EQ(state->lut_invalidations(), before + 1);

    // Same shape: same snapshot, slots left alone.
    EXPECT_EQ(ensure_geometry(*state, 100, 200), a);
    EXPECT_EQ(state->lut_invalidations(), before + 1);

    // The shape is a pair, not a pixel count.
    const GeometrySnapshot b = ensure_geometry(*state, 200, 100);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->n1, 200u);
    EXPECT_EQ(b->n2, 100u);
    EXPECT_EQ(state->lut_invalidations(), before + 2);
    // The new tth is bit-identical to a fresh computation for the transposed shape, so it is
    // computed anew and not reshaped from the old one.
    EXPECT_TRUE(same_bits(*b->tth, tth_chi_array({state->geometry, 200, 100}).tth));
    // The old snapshot is still whole for whoever holds it.
    EXPECT_EQ(a->n1, 100u);
    EXPECT_TRUE(same_bits(*a->tth, tth_chi_array({state->geometry, 100, 200}).tth));

    // An image of shape (0, 0) matches the empty state: nothing is computed or emptied.
    auto fresh = make_state();
    const std::uint64_t fresh_invalidations = fresh->lut_invalidations();
    EXPECT_EQ(ensure_geometry(*fresh, 0, 0), fresh->geometry_state.snapshot());
    EXPECT_EQ(fresh->lut_invalidations(), fresh_invalidations);
}

// Each cached map is compared bit for bit against the standalone geometry functions for the same
// 13 × 17 shape.
TEST(GeometryState, MapsMatchTheDetectorModel) {
    auto plain = make_state(RadialUnit::TwoThetaDeg);
    const GeometrySnapshot s = ensure_geometry(*plain, 13, 17);
    const DetectorGeometry g{plain->geometry, 13, 17};
    const TthChi maps = tth_chi_array(g);
    EXPECT_TRUE(same_bits(*s->tth, maps.tth));
    EXPECT_TRUE(same_bits(*s->chi, maps.chi));
    EXPECT_TRUE(same_bits(*s->solid_angle, solid_angle_array(g)));
    EXPECT_TRUE(same_bits(*s->radial, two_theta_to_unit(*s->tth, RadialUnit::TwoThetaDeg, 1e-10)));
    EXPECT_EQ(s->unit, RadialUnit::TwoThetaDeg);
    // With no factor the polarization map is all ones, so the corrections must equal the solid
    // angle exactly.
    for (double p : *s->polarization) EXPECT_EQ(p, 1.0);
    EXPECT_TRUE(same_bits(*s->corrections, *s->solid_angle));

    auto polarized = make_state(RadialUnit::TwoThetaRad, 0.95);
    const GeometrySnapshot t = ensure_geometry(*polarized, 13, 17);
    const auto pol = polarization_array(0.95, *t->tth, *t->chi);
    EXPECT_TRUE(same_bits(*t->polarization, pol));
    // With a factor, corrections are the per-pixel product of polarization and solid angle,
    // compared exactly.
    for (std::size_t k = 0; k < pol.size(); ++k) EXPECT_EQ((*t->corrections)[k], pol[k] * (*t->solid_angle)[k]);
}

TEST(GeometryState, PolarizationChangeKeepsHeldCorrections) {
    auto state = make_state();
    const GeometrySnapshot before = ensure_geometry(*state, 20, 30);
    // A caller holds this corrections array across the factor change. The change must install a
    // new array and not overwrite this one.
    const SharedArray held = shared_corrections(*state);
    // The contents are copied before the change so they can be compared afterwards.
    const FrameBuffer values = *held;
    const std::uint64_t invalidations = state->lut_invalidations();

    state->set_polarization_factor(0.5);
    EXPECT_EQ(state->polarization_factor, 0.5);
    EXPECT_EQ(*held, values);  // never changed in place
    const GeometrySnapshot after = state->geometry_state.snapshot();
    // Pointer inequality: a different array is now in the snapshot.
    EXPECT_NE(after->corrections, held);
    EXPECT_TRUE(same_bits(*after->polarization, polarization_array(0.5, *after->tth, *after->chi)));
    EXPECT_EQ(after->tth, before->tth);  // only polarization and corrections are new
    EXPECT_EQ(after->radial, before->radial);
    EXPECT_EQ(state->lut_invalidations(), invalidations);  // tables do not depend on corrections

    state->set_polarization_factor(std::nullopt);
    // Clearing the factor brings the corrections back to the plain solid angle.
    EXPECT_TRUE(same_bits(*state->geometry_state.snapshot()->corrections, *before->solid_angle));

    // On an empty state only the factor is stored; the first maps use it.
    auto fresh = make_state();
    fresh->set_polarization_factor(0.25);
    EXPECT_EQ(fresh->geometry_state.snapshot()->size(), 0u);
    const GeometrySnapshot s = ensure_geometry(*fresh, 4, 5);
    EXPECT_TRUE(same_bits(*s->polarization, polarization_array(0.25, *s->tth, *s->chi)));
}

TEST(GeometryState, UnitChangeReexpressesRadialAndEmptiesSlots) {
    auto state = make_state();
    const GeometrySnapshot before = ensure_geometry(*state, 9, 8);
    std::uint64_t invalidations = state->lut_invalidations();

    state->set_unit(RadialUnit::TwoThetaRad);  // same unit: nothing happens
    EXPECT_EQ(state->geometry_state.snapshot(), before);
    EXPECT_EQ(state->lut_invalidations(), invalidations);

    state->set_unit(RadialUnit::TwoThetaDeg);
    const GeometrySnapshot deg = state->geometry_state.snapshot();
    EXPECT_EQ(state->radial_unit, RadialUnit::TwoThetaDeg);
    EXPECT_EQ(deg->unit, RadialUnit::TwoThetaDeg);
    // Exact equality requires each radial value to be tth multiplied by this degrees-per-radian
    // constant.
    for (std::size_t k = 0; k < deg->size(); ++k) EXPECT_EQ((*deg->radial)[k], (*deg->tth)[k] * 57.29577951308232);
    EXPECT_EQ(deg->tth, before->tth);
    EXPECT_EQ(deg->chi, before->chi);
    // Unlike a polarization change, a unit change resets the tables once.
    EXPECT_EQ(state->lut_invalidations(), invalidations + 1);
    EXPECT_EQ(ensure_geometry(*state, 9, 8), deg);  // no recompute for the same shape

    // Before any maps exist the unit is only stored, and the first maps use it.
    auto fresh = make_state();
    fresh->set_unit(RadialUnit::QInvNm);
    const GeometrySnapshot q = ensure_geometry(*fresh, 3, 3);
    EXPECT_TRUE(same_bits(*q->radial, two_theta_to_unit(*q->tth, RadialUnit::QInvNm, 1e-10)));
}

TEST(GeometryState, FailuresChangeNothing) {
    const char* wavelength_fault = "ValueError: Wavelength must be positive for q conversion";
    // A q unit without a wavelength, once maps exist: the unit change is refused whole.
    auto state = make_state(RadialUnit::TwoThetaRad, std::nullopt, 0.0);
    const GeometrySnapshot maps = ensure_geometry(*state, 6, 4);
    const std::uint64_t invalidations = state->lut_invalidations();
    // The error arises when the existing maps are re-expressed. The stored unit, the snapshot and
    // the counter must all stay as they were.
    EXPECT_EQ(fault_of([&] { state->set_unit(RadialUnit::QInvAngstrom); }), wavelength_fault);
    EXPECT_EQ(state->radial_unit, RadialUnit::TwoThetaRad);
    EXPECT_EQ(state->geometry_state.snapshot(), maps);
    EXPECT_EQ(state->lut_invalidations(), invalidations);
    EXPECT_EQ(ensure_geometry(*state, 6, 4), maps);  // lock not poisoned, state usable

    // Built with a q unit and wavelength 0: the first real shape fails, the state stays empty.
    auto q = make_state(RadialUnit::QInvNm, 0.5, 0.0);
    const GeometrySnapshot empty = q->geometry_state.snapshot();
    const std::uint64_t q_invalidations = q->lut_invalidations();
    // The first non-empty shape fails while converting to q, so no snapshot is installed.
    EXPECT_EQ(fault_of([&] { ensure_geometry(*q, 5, 5); }), wavelength_fault);
    EXPECT_EQ(q->geometry_state.snapshot(), empty);
    EXPECT_EQ(q->lut_invalidations(), q_invalidations);
    // (0, 0) still succeeds, because it matches the empty state and nothing is converted.
    EXPECT_EQ(ensure_geometry(*q, 0, 0), empty);
    // Back to a 2θ unit, the same integrator works.
    q->set_unit(RadialUnit::TwoThetaDeg);
    // 5 × 5 = 25 pixels, built now that the unit no longer needs a wavelength.
    EXPECT_EQ(ensure_geometry(*q, 5, 5)->size(), 25u);

    // A shape whose pixel count overflows is refused the same way.
    EXPECT_THROW(ensure_geometry(*state, 1ull << 33, 1ull << 33), InternalFault);
    EXPECT_EQ(state->geometry_state.snapshot(), maps);
}

// Four threads keep alternating between shapes 30×20 and 20×30, so the snapshot is replaced under
// them all the time. A snapshot whose shape, unit or array sizes disagree with the request counts
// as torn.
TEST(GeometryState, ConcurrentShapesSeeWholeSnapshots) {
    auto state = make_state(RadialUnit::QInvAngstrom, 0.9);
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 40; ++k) {
                // The parity of k + t makes neighbouring threads ask for opposite shapes at the
                // same step.
                const std::uint64_t n1 = (k + t) % 2 == 0 ? 30 : 20;
                const std::uint64_t n2 = 50 - n1;
                const GeometrySnapshot s = ensure_geometry(*state, n1, n2);
                const std::uint64_t n = n1 * n2;
                if (s->n1 != n1 || s->n2 != n2 || s->unit != RadialUnit::QInvAngstrom || s->tth->size() != n ||
                    s->radial->size() != n || s->corrections->size() != n)
                    ++torn;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
}

// Each accepted lowered name is listed with its kind. n_ss is checked only for supersampling:
// absent gives 5, while 0 and 7 are kept as given.
TEST(IntegrationMethod, Parser) {
    using K = IntegrationMethod::Kind;
    struct Case {
        const char* lowered;
        std::optional<std::uint64_t> n_ss;
        K kind;
        std::uint64_t expected_n_ss;
    };
    const Case cases[] = {
        {"hist", 7, K::Histogram, 5},        {"histogram", {}, K::Histogram, 5},
        {"count", {}, K::Counting, 5},       {"counting", 7, K::Counting, 5},
        {"ps", {}, K::PixelSplit, 5},        {"pixelsplit", {}, K::PixelSplit, 5},
        {"pixel_split", {}, K::PixelSplit, 5}, {"pixelsplitting", {}, K::PixelSplit, 5},
        {"ss", {}, K::Supersampled, 5},      {"supersample", 0, K::Supersampled, 0},
        {"supersampled", 7, K::Supersampled, 7},
    };
    for (const Case& c : cases) {
        const IntegrationMethod m = parse_integration_method(std::string_view(c.lowered), c.n_ss);
        EXPECT_EQ(m.kind, c.kind) << c.lowered;
        if (m.kind == K::Supersampled) {
            EXPECT_EQ(m.n_ss, c.expected_n_ss) << c.lowered;
        }
    }
    // With no name the result is pixel splitting, and the n_ss argument is ignored.
    EXPECT_EQ(parse_integration_method(std::nullopt, 3), IntegrationMethod::pixel_split());
    try {
        // Names must match exactly, so the hyphenated form is rejected with the name quoted in the
        // message.
        parse_integration_method(std::string_view("pixel-split"), std::nullopt);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown integration method: pixel-split");
    }
    EXPECT_NE(IntegrationMethod::supersampled(5), IntegrationMethod::supersampled(6));
    // Supersampled methods differ by n_ss, while counting() is expected to equal a Counting value
    // carrying n_ss 9.
    EXPECT_EQ(IntegrationMethod::counting(), (IntegrationMethod{K::Counting, 9}));
}

// Each setting is stored as given, including the negative factor. The initial empty snapshot
// already carries the chosen unit, and the mask starts null.
TEST(IntegratorState, BuiltWithItsSettings) {
    auto state = build_integrator_state(poni(), IntegrationMethod::supersampled(3), RadialUnit::QInvNm, -1.0,
                                        std::pair{0.1, 0.5});
    EXPECT_EQ(state->method, IntegrationMethod::supersampled(3));
    EXPECT_EQ(state->radial_unit, RadialUnit::QInvNm);
    EXPECT_EQ(state->geometry_state.snapshot()->unit, RadialUnit::QInvNm);
    EXPECT_EQ(state->polarization_factor, -1.0);
    EXPECT_EQ(state->radial_range, (std::pair{0.1, 0.5}));
    EXPECT_EQ(state->mask, nullptr);
    EXPECT_EQ(state->geometry, poni());
}

// A write guard destroyed by unwinding from an exception poisons the lock, while a normal scope
// exit or an explicit unlock does not. Once poisoned, both read and write raise InternalFault with
// the message the caller passes.
TEST(RwLock, WriterInterruptedByAFaultPoisons) {
    RwLock<int> lock(1);
    {
        auto w = lock.write("test lock poisoned");
        *w = 2;
    }
    {
        auto w = lock.write("test lock poisoned");
        w.unlock();  // an explicit release never poisons
    }
    {
        auto r1 = lock.read("test lock poisoned");
        auto r2 = lock.read("test lock poisoned");  // readers share
        // Both readers see the 2 from the first write, so 2 + 2 = 4.
        EXPECT_EQ(*r1 + *r2, 4);
    }
    EXPECT_FALSE(lock.is_poisoned());
    try {
        auto w = lock.write("test lock poisoned");
        *w = 3;
        throw std::runtime_error("fault mid-update");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_poisoned());
    // The fault text is the message passed to this call, not the one from the poisoning write.
    EXPECT_EQ(fault_of([&] { lock.read("geometry state lock poisoned"); }), "geometry state lock poisoned");
    EXPECT_EQ(fault_of([&] { lock.write("1D LUT cache lock poisoned"); }), "1D LUT cache lock poisoned");
}

}  // namespace
}  // namespace kestoral
