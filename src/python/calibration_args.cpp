/*
 * Converts calibration arguments from Python objects into C++ values, and builds the Python values
 * returned from calibration records. Point lists, count pairs and images are read with the generic
 * readers of call_frame, which throw PyErr on failure. Each builder first creates an empty
 * container, then fills every slot with a new reference that the container takes over.
 */
#include "python/calibration_args.h"

#include "python/numpy_array.h"

#include <cmath>
#include <string>

namespace kestoral::python {

std::vector<Point> to_point_list(PyObject* object) {
    std::vector<PyRef> items = to_items(object);
    std::vector<Point> points;
    points.reserve(items.size());
    // Each item must be a tuple of exactly two numbers, so a list item fails in to_pair_items even
    // when it holds two numbers.
    for (const PyRef& item : items) points.push_back(to_float_pair(item.get()));
    return points;
}

void require_finite_point(const char* what, std::uint64_t index, double d1, double d2) {
    if (std::isfinite(d1) && std::isfinite(d2)) return;
    // When both coordinates are non-finite, d1 is reported: (inf, nan) gives "d1 = inf".
    const bool first = !std::isfinite(d1);
    const double value = first ? d1 : d2;
    const char* text = std::isnan(value) ? "nan" : value > 0.0 ? "inf" : "-inf";
    throw_value_error(std::string(what) + " " + std::to_string(index) + " has a non-finite coordinate: " +
                      (first ? "d1" : "d2") + " = " + text);
}

std::pair<std::uint64_t, std::uint64_t> to_count_pair(PyObject* object) {
    const auto [first, second] = to_pair_items(object);
    // The first item is converted first, so when both items are invalid the error is about the
    // first.
    const std::uint64_t a = to_count(first);
    const std::uint64_t b = to_count(second);
    return {a, b};
}

CalibrationImage to_calibration_image(PyObject* object) {
    if (!is_2d_array_of(object, ElementType::Float64)) throw type_conversion_error(object, "ndarray");
    return CalibrationImage{PyRef::borrow(object)};
}

ImageView checked_image_view(const CalibrationImage& image) {
    const ArrayView view = array_view(image.array.get(), sizeof(double));
    if (!is_row_major(view)) throw_value_error("image must be C-contiguous (row-major) float64");
    const std::uint64_t count = checked_contiguous(view, "float64", "image must be contiguous: ");
    // An empty image gives a null pointer with count 0, not the array's data pointer, so the span
    // is empty.
    const double* data = count == 0 ? nullptr : static_cast<const double*>(view.data);
    return ImageView{std::span<const double>(data, count), view.rows, view.cols};
}

PyRef new_pair_tuple(Point point) {
    PyRef first = checked(PyFloat_FromDouble(point.first));
    PyRef second = checked(PyFloat_FromDouble(point.second));
    PyRef tuple = checked(PyTuple_New(2));
    // PyTuple_SET_ITEM takes over the reference, so release() hands ownership to the tuple. If
    // PyTuple_New fails, both floats are still owned by their PyRefs and are freed.
    PyTuple_SET_ITEM(tuple.get(), 0, first.release());
    PyTuple_SET_ITEM(tuple.get(), 1, second.release());
    return tuple;
}

PyRef new_pair_list(const std::vector<Point>& points) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(points.size())));
    for (std::size_t i = 0; i < points.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_pair_tuple(points[i]).release());
    }
    return list;
}

PyRef new_optional_index_list(const std::vector<std::optional<std::uint64_t>>& indices) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(indices.size())));
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // An empty optional becomes None; it needs its own new reference because the list slot
        // takes ownership.
        PyObject* item = indices[i] ? checked(PyLong_FromUnsignedLongLong(*indices[i])).release() : Py_NewRef(Py_None);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyRef new_flag_list(const std::vector<bool>& flags) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(flags.size())));
    for (std::size_t i = 0; i < flags.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(flags[i] ? Py_True : Py_False));
    }
    return list;
}

void set_dict_float(PyObject* dict, const char* key, double value) {
    PyRef number = checked(PyFloat_FromDouble(value));
    // PyDict_SetItemString adds its own reference, so the PyRef still drops the one it holds when
    // it leaves scope.
    if (PyDict_SetItemString(dict, key, number.get()) < 0) throw_fetched();
}

}  // namespace kestoral::python
