/*
 * Names the radial units, parses lowercase spellings of them, and converts 2θ in radians into the
 * chosen unit. Parsing falls back to 2θ in radians when no unit is given. A q unit requires a
 * positive wavelength, and RadialConverter computes its factor once so two_theta_to_unit can apply
 * it to each element.
 */
#include "radial_unit.h"

#include <string>

#include "error.h"

namespace kestoral {

std::string_view radial_unit_name(RadialUnit unit) noexcept {
    switch (unit) {
        case RadialUnit::TwoThetaRad: return "2th_rad";
        case RadialUnit::TwoThetaDeg: return "2th_deg";
        case RadialUnit::QInvAngstrom: return "q_A^-1";
        case RadialUnit::QInvNm: return "q_nm^-1";
    }
    // Reached only for a value outside the four enumerators.
    return "2th_rad";
}

bool is_q_unit(RadialUnit unit) noexcept {
    return unit == RadialUnit::QInvAngstrom || unit == RadialUnit::QInvNm;
}

// Expects text that is already lowercase: "q_A^-1" matches only as "q_a^-1".
std::optional<RadialUnit> radial_unit_from_lowered(std::string_view s) noexcept {
    if (s == "2th_rad" || s == "tth_rad" || s == "2theta_rad") return RadialUnit::TwoThetaRad;
    if (s == "2th_deg" || s == "tth_deg" || s == "2theta_deg") return RadialUnit::TwoThetaDeg;
    if (s == "q_a" || s == "q_a^-1" || s == "q_angstrom") return RadialUnit::QInvAngstrom;
    if (s == "q_nm" || s == "q_nm^-1") return RadialUnit::QInvNm;
    return std::nullopt;
}

RadialUnit parse_radial_unit(std::optional<std::string_view> lowered) {
    if (!lowered) return RadialUnit::TwoThetaRad;
    if (const auto unit = radial_unit_from_lowered(*lowered)) return *unit;
    throw ValueError("Unknown radial unit: " + std::string(*lowered) +
                     ". Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1");
}

void check_unit_wavelength(RadialUnit unit, double wavelength) {
    // Written as !(wavelength > 0.0), so NaN is rejected along with zero and negative values.
    if (is_q_unit(unit) && !(wavelength > 0.0)) throw ValueError(kWavelengthError);
}

RadialConverter::RadialConverter(RadialUnit unit, double wavelength) : unit_(unit) {
    check_unit_wavelength(unit, wavelength);
    // wavelength is in metres, so 1e10 turns it into ångström. For example, 1e-10 m gives k_ =
    // kFourPi / 1.
    if (unit == RadialUnit::QInvAngstrom) k_ = kFourPi / (wavelength * 1e10);
    if (unit == RadialUnit::QInvNm) k_ = kFourPi / (wavelength * 1e9);
}

std::vector<double> two_theta_to_unit(std::span<const double> tth, RadialUnit unit, double wavelength) {
    const RadialConverter convert(unit, wavelength);
    std::vector<double> out(tth.size());
    for (std::size_t i = 0; i < tth.size(); ++i) out[i] = convert(tth[i]);
    return out;
}

}  // namespace kestoral
