/*
 * Checks that the interrupt check taken by each long calibration loop is called and can end it,
 * and that a check which never throws leaves results unchanged. The first test builds inputs whose
 * bounds are kEndless or huge, so only the check's throw can end each run. Each run goes through
 * with_threads(4, …) so the check may fire on pool threads, and it must still reach the caller as
 * Stopped within five seconds. The second test runs auto calibration, RANSAC and peak finding with
 * and without a no-op check and compares the outputs.
 */
#include "calibration/work_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "calibration/auto.h"
#include "calibration/grid_search.h"
#include "calibration/massif.h"
#include "ring_points.h"
#include "test_support.h"

namespace kestoral::calibration {
namespace {

// Thrown by the check so that EXPECT_THROW tells it apart from any exception the library raises
// itself.
struct Stopped {};

// The largest uint64 as an iteration bound, so the iteration limit itself cannot end a run within
// the test's time limit.
constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();
// The spacings are 4/√n for n = 1..5, e.g. 4/√2 = 2.828 and 4/√5 = 1.789.
const std::vector<double> kDSpacings = {4.0, 2.8284271247461903, 2.3094010767585030, 2.0, 1.7888543819998317};

// Five rings of a perpendicular detector 0.2 m away, 100 µm pixels.
std::vector<Point> ring_peaks() {
    std::vector<testing::Ring> rings;
    for (double d : kDSpacings) {
        // Ring radius in pixels: the 0.2 m distance times tan(2θ), divided by the 1e-4 m pixel
        // size, with a wavelength of 1e-10 m.
        const double radius = 0.2 * std::tan(*ring_two_theta(1e-10, d)) / 1e-4;
        rings.push_back({radius, radius, 60});
    }
    return testing::ring_points(rings, 1000.0, 1100.0, 0.0).points;
}

// Every long loop ends by what its check throws, on whichever thread it runs: pool
// threads of the grid and of the "auto" runs included.
TEST(WorkMeter, EveryLongLoopGivesWayToItsCheck) {
    const std::vector<Point> peaks = ring_peaks();
    const Calibrant calibrant{"c", kDSpacings};
    std::atomic<int> checks{0};
    // Counts its calls and throws on the first one, so any loop that polls it ends at once.
    const InterruptCheck stop = [&checks] {
        ++checks;
        throw Stopped{};
    };
    std::vector<double> image(64 * 64, 1.0);
    AutoCalibrateOptions endless_ransac;
    endless_ransac.ransac.max_iterations = kEndless;
    endless_ransac.method = AutoCalibrateMethod::Auto;
    AutoCalibrateOptions huge_grid;
    // 2^32 distance steps make the grid far too large to finish without the check.
    huge_grid.grid.distance_steps = std::uint64_t{1} << 32;
    huge_grid.grid.rot_steps = huge_grid.grid.poni_steps = 1;
    huge_grid.method = AutoCalibrateMethod::Grid;
    CalibrationPoints many;
    // 2000 slightly perturbed copies of the peaks give a large point set for each refinement
    // iteration.
    for (int copy = 0; copy < 2000; ++copy) {
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            many.d1.push_back(peaks[i].first + 0.3 * std::sin(1.7 * copy + i));
            many.d2.push_back(peaks[i].second + 0.3 * std::cos(2.3 * copy + i));
            // Peaks come 60 per ring in order, so i / 60 gives the ring index 0..4.
            many.ring.push_back(i / 60);
        }
    }
    RefineOptions endless_refinement;
    // A negative tolerance plus kEndless iterations leave only the check to stop refinement.
    endless_refinement.tol = -1.0;
    endless_refinement.max_iter = kEndless;
    const PoniGeometry start = kestoral::testing::poni_geometry(1e-4, 1e-4, 0.21, 0.1, 0.11, 0.01);

    const struct {
        const char* loop;
        std::function<void()> run;
    } loops[] = {
        {"ring-centre trials", [&] { ring_center_ransac(peaks, {kEndless, 4.0, 10, 5000.0, 1}, stop); }},
        {"ransac iterations",
         [&] { detect_ellipses_ransac(peaks, {std::nullopt, 1.5, 10, kEndless, 12, 5.0, 0.02, 1}, stop); }},
        {"blur", [&] { find_peaks_image({image, 64, 64}, 2e6, 3.0, 5000, stop); }},
        {"refinement iterations", [&] { refine_geometry_lm(start, many, kDSpacings, endless_refinement, stop); }},
        {"ransac run of auto",
         [&] { run_auto_calibration(peaks, calibrant, 1e-10, 1e-4, 1e-4, endless_ransac, stop); }},
        {"grid candidates", [&] { run_auto_calibration(peaks, calibrant, 1e-10, 1e-4, 1e-4, huge_grid, stop); }},
    };
    for (const auto& l : loops) {
        SCOPED_TRACE(l.loop);
        checks = 0;
        const auto begun = std::chrono::steady_clock::now();
        // The exception must cross from whichever thread ran the check back to this thread.
        EXPECT_THROW(kestoral::testing::with_threads(4, l.run), Stopped);
        EXPECT_GE(checks.load(), 1);
        // Five seconds shows the check is polled often, not only at the end.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    }
}

// A check that never throws changes nothing.
TEST(WorkMeter, AQuietCheckChangesNoResult) {
    const std::vector<Point> peaks = ring_peaks();
    const Calibrant calibrant{"c", kDSpacings};
    const InterruptCheck quiet = [] {};
    AutoCalibrateOptions options;
    options.method = AutoCalibrateMethod::Auto;
    options.grid.distance_steps = 4;
    const auto plain = run_auto_calibration(peaks, calibrant, 1e-10, 1e-4, 1e-4, options);
    const auto checked = run_auto_calibration(peaks, calibrant, 1e-10, 1e-4, 1e-4, options, quiet);
    ASSERT_TRUE(std::holds_alternative<AutoCalibrateResult>(plain));
    ASSERT_TRUE(std::holds_alternative<AutoCalibrateResult>(checked));
    EXPECT_EQ(std::get<AutoCalibrateResult>(plain).calibration.geometry,
              std::get<AutoCalibrateResult>(checked).calibration.geometry);
    RansacEllipseOptions ransac;
    ransac.max_iterations = 50000;  // long enough to read the clock
    EXPECT_EQ(detect_ellipses_ransac(peaks, ransac).assignments,
              detect_ellipses_ransac(peaks, ransac, quiet).assignments);
    std::vector<double> image(300 * 200);
    // A sine of the index gives many local maxima for find_peaks_image to report.
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = std::sin(0.37 * static_cast<double>(k));
    const ImageView view{image, 300, 200};
    EXPECT_EQ(find_peaks_image(view, 40.0, 3.0, 5000), find_peaks_image(view, 40.0, 3.0, 5000, quiet));
}

}  // namespace
}  // namespace kestoral::calibration
