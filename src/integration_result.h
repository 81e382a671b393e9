#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace kestoral {

// What one integration hands back; 2-D results have both counts, 1-D results neither.
struct IntegrationResult {
    std::optional<std::vector<double>> radial;
    std::optional<std::vector<double>> azimuthal;
    std::vector<double> intensity;
    std::optional<std::vector<double>> errors;
    std::optional<std::vector<double>> azimuthal_std;
    std::optional<std::uint64_t> n_radial;
    std::optional<std::uint64_t> n_azimuthal;
};

}  // namespace kestoral
