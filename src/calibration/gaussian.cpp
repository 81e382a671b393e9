/*
 * Builds normalized Gaussian kernels and applies them along one dimension with mirrored edges.
 */
#include "calibration/gaussian.h"

#include <cmath>
#include <new>

namespace kestoral::calibration {

std::vector<double> gaussian_weights(double sigma, std::uint64_t radius) {
    // Rejects a radius whose 2r + 1 weights could not be held, before computing that size can
    // overflow.
    if (radius > (std::vector<double>().max_size() - 1) / 2) throw std::bad_alloc();
    std::vector<double> weights(2 * radius + 1);
    const double denominator = (sigma + sigma) * sigma;
    double sum = 0.0;
    for (std::uint64_t k = 0; k < weights.size(); ++k) {
        const double offset = static_cast<double>(k) - static_cast<double>(radius);
        // Example: σ = 1 and r = 1 give raw weights 0.607, 1 and 0.607, which sum to 2.213 and
        // normalize to about 0.274, 0.452 and 0.274.
        weights[k] = std::exp(-(offset * offset) / denominator);
        sum += weights[k];
    }
    for (double& w : weights) w /= sum;
    return weights;
}

std::vector<double> smooth_mirrored(std::span<const double> in, std::span<const double> weights) {
    const std::uint64_t n = in.size();
    const auto radius = static_cast<std::int64_t>(weights.size() / 2);
    std::vector<double> out(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::size_t k = 0; k < weights.size(); ++k) {
            // Tap k reads sample j - r + k. At j = 0 with r = 1 that is index -1, which is
            // mirrored to 1.
            sum +=
                in[mirror_index(static_cast<std::int64_t>(j) - radius + static_cast<std::int64_t>(k), n)] * weights[k];
        }
        out[j] = sum;
    }
    return out;
}

}  // namespace kestoral::calibration
