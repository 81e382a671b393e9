#include "calibration/massif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "error.h"

namespace kestoral::calibration {
namespace {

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
    const double sigma = 0.25;  // r = 1
    const double w_side = std::exp(-1.0 / (2 * sigma * sigma));
    const double sum = 1.0 + 2 * w_side;
    const auto out = gaussian_blur_separable(img.view(), sigma);
    // Column 0 reads columns 1, 0, 1; column 3 reads 2, 3, 2; the single row mirrors onto itself.
    EXPECT_NEAR(out[0], (w_side * 10.0 + 1.0 + w_side * 10.0) / sum, 1e-12);
    EXPECT_NEAR(out[3], (w_side * 100.0 + 1000.0 + w_side * 100.0) / sum, 1e-9);

    const auto same = gaussian_blur_separable(img.view(), -2.0);
    EXPECT_EQ(same, img.data);
    const auto nan = gaussian_blur_separable(img.view(), 0.0);
    EXPECT_TRUE(std::isnan(nan[2]));
}

TEST(GaussianBlur, RadiusBeyondAnyKernelIsRefused) {
    EXPECT_THROW(blur_radius(std::numeric_limits<double>::infinity()), ValueError);
    EXPECT_THROW(blur_radius(4.7e18), ValueError);
    EXPECT_EQ(blur_radius(1e15), 4000000000000000u);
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
    const Point q = climb_to_subpixel_peak(img.view(), 2, 4, 10);
    EXPECT_DOUBLE_EQ(q.first, 2.0);
    EXPECT_DOUBLE_EQ(q.second, 2.0 + (0.0 - 2.0) * 0.5 / (0.0 + 2.0 - 8.0));
    EXPECT_EQ(climb_to_subpixel_peak(img.view(), 99, 99, 0), (Point{4.0, 4.0}));  // start clamped
}

}  // namespace
}  // namespace kestoral::calibration
