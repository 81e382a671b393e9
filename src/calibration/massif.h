#pragma once
// Peak picking on detector images: a Gaussian background estimate, a hill climb with
// a parabolic sub-pixel step, and the two pickers built on them.
#include <cstdint>
#include <span>
#include <vector>

#include "calibration/point.h"
#include "image_view.h"
#include "interrupt_clock.h"

namespace kestoral::calibration {

// The widest blur kernel: 2r + 1 < 2^24 taps, σ up to about 2.1 million pixels, far
// wider than any detector, yet a blur with it needs only some 400 MB and a second or so.
inline constexpr std::uint64_t kMaxBlurRadius = (std::uint64_t{1} << 23) - 1;

// The blur kernel radius ceil(4σ), saturating; ValueError "valley_size is too large"
// above kMaxBlurRadius.
std::uint64_t blur_radius(double sigma);

// Separable Gaussian blur, rows first, mirrored at the edges without repeating the
// edge sample. `out` and `scratch` are resized to the image and reused. `interrupt`
// is consulted as the work goes on.
void gaussian_blur_separable(const ImageView& image, double sigma, std::vector<double>& out,
                             std::vector<double>& scratch, const InterruptCheck& interrupt = {});
std::vector<double> gaussian_blur_separable(const ImageView& image, double sigma);

// Uphill over the four neighbours for at most `budget` steps, then a parabolic
// offset of at most half a pixel on each axis at interior pixels.
Point climb_to_subpixel_peak(const ImageView& image, std::uint64_t start_row, std::uint64_t start_col,
                             std::uint64_t budget);

// max(max(rows, columns) / 50, 5).
double default_valley_size(std::uint64_t rows, std::uint64_t cols);

// Every interior local maximum whose residual over the background exceeds
// mean + threshold_factor·std of the residual, in row-major order. Beyond
// max(max_peaks, 1) of them, the strongest by residual, spread over 16 x 16 tiles.
// An image with no interior pixel has no peak, found without a blur.
std::vector<Point> find_peaks_image(const ImageView& image, double valley_size, double threshold_factor,
                                    std::uint64_t max_peaks, const InterruptCheck& interrupt = {});

// The sub-peaks of the above-background region holding the seed, the seed's own peak first.
std::vector<Point> find_peaks_massif(const ImageView& image, std::uint64_t seed_row, std::uint64_t seed_col,
                                     double valley_size, std::uint64_t max_peaks, double dedup_dist,
                                     const InterruptCheck& interrupt = {});

}  // namespace kestoral::calibration
