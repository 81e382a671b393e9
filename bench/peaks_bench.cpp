// Peak picking on a 2048 x 2048 image of five calibrant-like rings over noise, on the
// calling thread: the default arguments, then past the peak cap. Prints the time per
// call of the background blur alone and of both pickers, and the number of peaks they return.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "calibration/massif.h"

using namespace kestoral;
using namespace kestoral::bench;

namespace {

constexpr std::uint64_t kSide = 2048;
constexpr double kCentre1 = 1003.4;
constexpr double kCentre2 = 1051.7;

std::vector<double> ring_image() {
    std::vector<double> image = noise_image(kSide * kSide, 11);
    for (double& v : image) v *= 0.05;  // counts of 0 .. 50
    const double radii[] = {180.0, 310.0, 455.0, 620.0, 790.0};
    for (std::uint64_t i = 0; i < kSide; ++i) {
        for (std::uint64_t j = 0; j < kSide; ++j) {
            const double r = std::hypot(static_cast<double>(i) - kCentre1, static_cast<double>(j) - kCentre2);
            double ring = 0.0;
            for (double radius : radii) ring += 2000.0 * std::exp(-(r - radius) * (r - radius) / (2 * 1.5 * 1.5));
            image[i * kSide + j] += ring;
        }
    }
    return image;
}

}  // namespace

int main() {
    const std::vector<double> image = ring_image();
    const ImageView view{image, kSide, kSide};
    const double valley = calibration::default_valley_size(kSide, kSide);

    std::vector<double> out;
    std::vector<double> scratch;
    line("gaussian_blur_separable 2048x2048 (sigma 40.96)",
         time_per_call([&] { calibration::gaussian_blur_separable(view, valley, out, scratch); }, 1, 3), 0);

    std::size_t found = 0;
    line("find_peaks_image 2048x2048 (defaults)",
         time_per_call([&] { found = calibration::find_peaks_image(view, valley, 3.0, 5000).size(); }, 1, 3), 0);
    std::printf("  %zu peaks\n", found);
    // Past the cap every site is ranked; with threshold factor 0 the noise adds many sites.
    line("find_peaks_image 2048x2048 (max_peaks 1000)",
         time_per_call([&] { found = calibration::find_peaks_image(view, valley, 3.0, 1000).size(); }, 1, 3), 0);
    std::printf("  %zu peaks\n", found);
    line("find_peaks_image 2048x2048 (threshold_factor 0)",
         time_per_call([&] { found = calibration::find_peaks_image(view, valley, 0.0, 5000).size(); }, 1, 3), 0);
    std::printf("  %zu peaks of %zu\n", found, calibration::find_peaks_image(view, valley, 0.0, ~0ULL).size());

    const auto seed_row = static_cast<std::uint64_t>(kCentre1 + 310.0);
    const auto seed_col = static_cast<std::uint64_t>(kCentre2);
    line("find_peaks_massif 2048x2048 (defaults)",
         time_per_call([&] { found = calibration::find_peaks_massif(view, seed_row, seed_col, valley, 200, 1.0).size(); },
                       1, 3),
         0);
    std::printf("  %zu peaks\n", found);
    return 0;
}
