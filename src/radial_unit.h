#pragma once
// Radial units and the one conversion from 2θ into them. Every radial value in the
// system (pixel centres, corners, border and supersampling points) goes through
// RadialConverter, so that they all round alike.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestoral {

enum class RadialUnit : std::uint8_t {
    TwoThetaRad = 0,
    TwoThetaDeg = 1,
    QInvAngstrom = 2,
    QInvNm = 3,
};

// Canonical name: "2th_rad", "2th_deg", "q_A^-1", "q_nm^-1".
std::string_view radial_unit_name(RadialUnit unit) noexcept;

bool is_q_unit(RadialUnit unit) noexcept;

// Matches an already lower-cased name against the accepted aliases.
std::optional<RadialUnit> radial_unit_from_lowered(std::string_view lowered) noexcept;

// As above; an unknown name is a ValueError
// "Unknown radial unit: {lowered}. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1".
// An absent name means "2th_rad". Lower-casing is the caller's (Python's str.lower()).
RadialUnit parse_radial_unit(std::optional<std::string_view> lowered);

inline constexpr double kDegreesPerRadian = 57.29577951308232;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr const char* kWavelengthError = "Wavelength must be positive for q conversion";

// Throws ValueError(kWavelengthError) for a q unit whose wavelength is not > 0
// (NaN included); 2θ units never look at the wavelength.
void check_unit_wavelength(RadialUnit unit, double wavelength);

// Point-wise 2θ (radians) → radial value. Construction makes the wavelength check.
class RadialConverter {
public:
    RadialConverter(RadialUnit unit, double wavelength);

    RadialUnit unit() const noexcept { return unit_; }

    double operator()(double tth) const noexcept {
        switch (unit_) {
            case RadialUnit::TwoThetaRad: return tth;
            case RadialUnit::TwoThetaDeg: return tth * kDegreesPerRadian;
            case RadialUnit::QInvAngstrom:
            case RadialUnit::QInvNm: return std::sin(tth * 0.5) * k_;
        }
        return tth;
    }

private:
    RadialUnit unit_;
    double k_ = 0.0;  // 4π / λ in the unit's length, q units only
};

// Converts 2θ values (radians) into `unit`, serially on the calling thread.
// q units need wavelength > 0, checked before any element, also for empty input.
std::vector<double> two_theta_to_unit(std::span<const double> tth, RadialUnit unit, double wavelength);

}  // namespace kestoral
