#pragma once
// Calibrants: reference powders with known d-spacings, one diffraction ring each.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kestoral::calibration {

struct Calibrant {
    std::string name;
    std::vector<double> d_spacings;  // Å, descending; ring k is d_spacings[k]
};

// Takes the values unchanged (no filtering) and sorts them descending, stably.
Calibrant calibrant_from_d_spacings(std::string name, std::vector<double> d_spacings);

struct CalibrantLoadError : Error {
    enum class Kind { Io, Parse, NoEntries };
    CalibrantLoadError(Kind kind, std::string message) : Error(std::move(message)), kind(kind) {}
    Kind kind;
};

// The d-spacings of `.D` file content, sorted descending; throws CalibrantLoadError
// with the full message ("I/O error: ...", "could not parse d-spacing on line ...",
// "no d-spacing entries found in file").
std::vector<double> parse_d_spacings(std::string_view bytes);

// Reads a `.D` file; the name is the file stem, "calibrant" when the path has no file name.
Calibrant load_calibrant_file(const std::string& path);

// The file stem rule of load_calibrant_file.
std::string calibrant_name_from_path(std::string_view path);

// 2θ (rad) of the ring of spacing d (Å) at the wavelength (m); absent when there is no
// such ring. Every ring angle of the calibration goes through here, so that equal
// inputs give bit-identical angles.
inline std::optional<double> ring_two_theta(double wavelength_m, double d) {
    const double x = (wavelength_m * 1e10) / (d + d);
    if (!(x >= -1.0 && x <= 1.0)) return std::nullopt;
    return 2.0 * std::asin(x);
}

}  // namespace kestoral::calibration
