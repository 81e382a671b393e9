#pragma once
// Fixtures of the batch and stream tests: a small detector and smooth test images.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "integration/integrator_state.h"
#include "tiff_files.h"

namespace kestoral::test {

inline std::shared_ptr<IntegratorState> small_state() {
    PoniGeometry g;
    g.pixel1 = 1e-4;
    g.pixel2 = 1e-4;
    g.distance = 0.05;
    g.poni1 = 1e-3;
    g.poni2 = 1.2e-3;
    g.wavelength = 1e-10;
    return build_integrator_state(g, IntegrationMethod::pixel_split(), RadialUnit::TwoThetaRad, std::nullopt,
                                  std::nullopt);
}

// Integer-valued, so that a float32 file holds it exactly; `seed` tells images apart.
inline double image_sample(double seed, std::uint64_t r, std::uint64_t c) {
    return std::floor(50 + 40 * std::sin(seed + r * 0.3 + c));
}

inline void write_image(const std::string& path, std::uint32_t width, std::uint32_t height, double seed) {
    write_tiff(path, width, height, SampleType::F32,
               [&](std::uint32_t r, std::uint32_t c) { return image_sample(seed, r, c); });
}

}  // namespace kestoral::test
