#include "calibration/gaussian.h"

#include <cmath>
#include <new>

namespace kestoral::calibration {

std::vector<double> gaussian_weights(double sigma, std::uint64_t radius) {
    if (radius > (std::vector<double>().max_size() - 1) / 2) throw std::bad_alloc();
    std::vector<double> weights(2 * radius + 1);
    const double denominator = (sigma + sigma) * sigma;
    double sum = 0.0;
    for (std::uint64_t k = 0; k < weights.size(); ++k) {
        const double offset = static_cast<double>(k) - static_cast<double>(radius);
        weights[k] = std::exp(-(offset * offset) / denominator);
        sum += weights[k];
    }
    for (double& w : weights) w /= sum;
    return weights;
}

void add_mirrored_tap(const double* in, double* out, std::uint64_t n, std::uint64_t radius, std::uint64_t tap,
                      double w) {
    const std::int64_t shift = static_cast<std::int64_t>(tap) - static_cast<std::int64_t>(radius);
    const auto size = static_cast<std::int64_t>(n);
    const std::int64_t lo = std::clamp<std::int64_t>(-shift, 0, size);
    const std::int64_t hi = std::clamp<std::int64_t>(size - shift, lo, size);
    for (std::int64_t c = 0; c < lo; ++c) out[c] += w * in[mirror_index(c + shift, n)];
    for (std::int64_t c = lo; c < hi; ++c) out[c] += w * in[c + shift];
    for (std::int64_t c = hi; c < size; ++c) out[c] += w * in[mirror_index(c + shift, n)];
}

std::vector<double> smooth_mirrored(std::span<const double> in, std::span<const double> weights) {
    std::vector<double> out(in.size(), 0.0);
    const std::uint64_t radius = weights.size() / 2;
    for (std::uint64_t k = 0; k < weights.size(); ++k) {
        add_mirrored_tap(in.data(), out.data(), in.size(), radius, k, weights[k]);
    }
    return out;
}

}  // namespace kestoral::calibration
