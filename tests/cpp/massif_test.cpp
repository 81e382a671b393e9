/*
 * Tests two image helpers used in calibration. The separable Gaussian blur is compared bit for bit
 * against a plain two-pass reference, and its edge mirroring and its handling of negative, zero,
 * NaN and huge sigma are checked, partly through blur_radius. The hill climb is checked to walk to
 * a local maximum and refine it to a subpixel point. Image is a row-major buffer, and view() hands
 * the blur and the climb an ImageView of it.
 */
#include "calibration/massif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>
#include <vector>

#include "error.h"

namespace kestoral::calibration {
namespace {

// Element (i, j) is stored at i * cols + j.
struct Image {
    std::uint64_t rows, cols;
    std::vector<double> data;
    Image(std::uint64_t r, std::uint64_t c, double fill = 0.0) : rows(r), cols(c), data(r * c, fill) {}
    double& at(std::uint64_t i, std::uint64_t j) { return data[i * cols + j]; }
    ImageView view() const { return ImageView{data, rows, cols}; }
};

TEST(GaussianBlur, MirrorsAtTheEdgesWithoutRepeatingTheEdgeSample) {
    Image img(1, 4);
    img.data = {1.0, 10.0, 100.0, 1000.0};
    // The radius is ceil(4 * 0.25) = 1, so the kernel has three taps: w_side, 1 and w_side, later
    // divided by their sum.
    const double sigma = 0.25;  // r = 1
    const double w_side = std::exp(-1.0 / (2 * sigma * sigma));
    const double sum = 1.0 + 2 * w_side;
    const auto out = gaussian_blur_separable(img.view(), sigma);
    // Column 0 reads columns 1, 0, 1; column 3 reads 2, 3, 2; the single row mirrors onto itself.
    EXPECT_NEAR(out[0], (w_side * 10.0 + 1.0 + w_side * 10.0) / sum, 1e-12);
    EXPECT_NEAR(out[3], (w_side * 100.0 + 1000.0 + w_side * 100.0) / sum, 1e-9);

    // A negative sigma must return the input unchanged, while sigma 0 must produce NaN at column
    // 2.
    const auto same = gaussian_blur_separable(img.view(), -2.0);
    EXPECT_EQ(same, img.data);
    const auto nan = gaussian_blur_separable(img.view(), 0.0);
    EXPECT_TRUE(std::isnan(nan[2]));
}

// The blur as written: every tap through the mirror rule, each sum from 0 in tap order.
std::vector<double> reference_blur(const Image& img, double sigma) {
    // Bit equality depends on the order of every floating-point step. So the weights, the (sigma +
    // sigma) * sigma denominator, the normalisation and the tap-order accumulation starting from 0
    // are exactly the ones the fast blur is held to.
    const auto r = static_cast<std::int64_t>(std::ceil(4.0 * sigma));
    std::vector<double> w(static_cast<std::size_t>(2 * r + 1));
    double sum = 0.0;
    for (std::int64_t k = 0; k <= 2 * r; ++k) sum += w[k] = std::exp(-static_cast<double>((k - r) * (k - r)) / ((sigma + sigma) * sigma));
    for (double& v : w) v /= sum;
    // Mirrors without repeating the edge sample: -1 maps to 1, and n maps to n - 2. The clamp
    // handles kernels wider than the image. For n = 1 and p = 2, q becomes 2 - 2 - 2 = -2, which
    // clamps to 0.
    const auto m = [](std::int64_t p, std::int64_t n) {
        std::int64_t q = std::abs(p);
        if (q >= n) q = 2 * n - 2 - q;
        return std::clamp<std::int64_t>(q, 0, n - 1);
    };
    const auto rows = static_cast<std::int64_t>(img.rows);
    const auto cols = static_cast<std::int64_t>(img.cols);
    std::vector<double> mid(img.data.size());
    std::vector<double> out(img.data.size());
    // First the horizontal pass writes mid, then the vertical pass reads mid. Swapping the passes
    // would change rounding and break bit equality.
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t c = 0; c < cols; ++c) {
            double acc = 0.0;
            for (std::int64_t k = 0; k <= 2 * r; ++k) acc += w[k] * img.data[i * cols + m(c - r + k, cols)];
            mid[i * cols + c] = acc;
        }
    for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t i = 0; i < rows; ++i) {
            double acc = 0.0;
            for (std::int64_t k = 0; k <= 2 * r; ++k) acc += w[k] * mid[m(i - r + k, rows) * cols + c];
            out[i * cols + c] = acc;
        }
    return out;
}

// The case {9, 11, 6.0} has radius 24, far past both sides, and {1, 1, 1.0} is a single pixel that
// mirrors onto itself.
TEST(GaussianBlur, BitForBitAsWritten) {
    // Shapes wider than a column strip, odd widths, and kernels longer than the image.
    const std::tuple<std::uint64_t, std::uint64_t, double> cases[] = {
        {37, 53, 1.3}, {5, 300, 2.0}, {300, 3, 0.7}, {9, 11, 6.0}, {1, 1, 1.0},
    };
    for (const auto& [rows, cols, sigma] : cases) {
        Image img(rows, cols);
        for (std::size_t k = 0; k < img.data.size(); ++k) img.data[k] = std::sin(static_cast<double>(k) * 0.37) * 100.0 + k % 7;
        const auto fast = gaussian_blur_separable(img.view(), sigma);
        const auto slow = reference_blur(img, sigma);
        ASSERT_EQ(fast.size(), slow.size());
        for (std::size_t k = 0; k < fast.size(); ++k) ASSERT_EQ(fast[k], slow[k]) << rows << "x" << cols << " at " << k;
    }
}

TEST(GaussianBlur, RadiusBeyondAnyKernelIsRefused) {
    // Refused by a fixed bound, not by what the machine can allocate.
    for (double sigma : {std::numeric_limits<double>::infinity(), 4.7e18, 2.4e18, 2.2e18, 1e15, 2097151.76}) {
        // 2097151.76 * 4 = 8388607.04, which rounds up to a radius of 8388608, one more than
        // allowed. Infinity and larger values are refused the same way.
        EXPECT_THROW(blur_radius(sigma), ValueError) << sigma;
    }
    // 2097151.75 * 4 is exactly 8388607, the largest radius allowed, and 2 * 8388607 + 1 = 2^24 -
    // 1 taps.
    EXPECT_EQ(blur_radius(2097151.75), kMaxBlurRadius);
    EXPECT_EQ(kMaxBlurRadius * 2 + 1, (std::uint64_t{1} << 24) - 1);
    // A NaN sigma gives radius 0 rather than throwing.
    EXPECT_EQ(blur_radius(std::nan("")), 0u);
}

TEST(Climb, WalksUphillThenRefines) {
    Image img(5, 5);
    img.at(2, 2) = 4.0;
    img.at(2, 3) = 2.0;
    img.at(1, 2) = 1.0;
    img.at(3, 2) = 1.0;
    const Point p = climb_to_subpixel_peak(img.view(), 4, 4, 10);
    // From (4, 4): down the values? All zero: no neighbour is strictly greater.
    EXPECT_EQ(p, (Point{4.0, 4.0}));
    // Starting at (2, 4), the climb moves to (2, 3) (value 2), then to (2, 2) (value 4). No
    // neighbour of (2, 2) is higher, so it stops there.
    const Point q = climb_to_subpixel_peak(img.view(), 2, 4, 10);
    EXPECT_DOUBLE_EQ(q.first, 2.0);
    // Along the column axis, the parabola through left 0, centre 4 and right 2 gives an offset of
    // (0 - 2) * 0.5 / (0 + 2 - 8) = 1/6. The row neighbours are both 1, so the row offset is 0.
    EXPECT_DOUBLE_EQ(q.second, 2.0 + (0.0 - 2.0) * 0.5 / (0.0 + 2.0 - 8.0));
    // A start outside the image is clamped to the last row and column, and with 0 steps the
    // clamped point is returned as it is.
    EXPECT_EQ(climb_to_subpixel_peak(img.view(), 99, 99, 0), (Point{4.0, 4.0}));  // start clamped
}

}  // namespace
}  // namespace kestoral::calibration
