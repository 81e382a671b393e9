#pragma once
// Arguments and result values the calibration functions share: peak lists, image
// arrays, calibrants, and the Python values made from calibration records.
#include <cstdint>
#include <optional>
#include <vector>

#include "calibration/calibrant.h"
#include "calibration/point.h"
#include "image_view.h"
#include "python/call_frame.h"

namespace kestoral::python {

using calibration::Point;

// A sequence (not str) of 2-tuples of numbers; a list as an item is refused.
std::vector<Point> to_point_list(PyObject* object);

// ValueError "{what} {index} has a non-finite coordinate: d1 = nan" (or d2, inf, -inf):
// such a point lies on no ring, and one of them would silently spoil a whole fit.
void require_finite_point(const char* what, std::uint64_t index, double d1, double d2);

// A 2-tuple of non-negative integers.
std::pair<std::uint64_t, std::uint64_t> to_count_pair(PyObject* object);

// A 2-D float64 ndarray, held (read only) until the calling function returns.
struct CalibrationImage {
    PyRef array;
};
CalibrationImage to_calibration_image(PyObject* object);

// The pixels of the image after the layout checks ("image must be C-contiguous
// (row-major) float64", "image must be contiguous: ..."), valid while `image` lives.
ImageView checked_image_view(const CalibrationImage& image);

// A shared borrow of a Calibrant object's record, held until the caller returns.
struct CalibrantArg {
    PyRef owner;
    SharedBorrow borrow;
    const calibration::Calibrant* calibrant;
    const calibration::Calibrant& operator*() const { return *calibrant; }
    const calibration::Calibrant* operator->() const { return calibrant; }
};
// Converts the argument `calibrant`: a wrong class gives the TypeError naming
// "Calibrant" with the note of the argument.
CalibrantArg extract_calibrant_arg(PyObject* object);

// New Python values.
PyRef new_pair_tuple(Point point);
PyRef new_pair_list(const std::vector<Point>& points);
PyRef new_optional_index_list(const std::vector<std::optional<std::uint64_t>>& indices);
PyRef new_flag_list(const std::vector<bool>& flags);
// dict[key] = value; the interpreter's error on failure.
void set_dict_float(PyObject* dict, const char* key, double value);

}  // namespace kestoral::python
