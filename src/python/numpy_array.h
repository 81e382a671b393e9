#pragma once
// The few NumPy array facts the module reads: type, dimensions, element type,
// shape, strides, flags and data. Arrays are only ever read.
#include "python/py_error.h"

#include <cstdint>
#include <string>

namespace kestoral::python {

enum class ElementType { Float64, UInt8, Bool };

// Imports NumPy's C interface on first use; throws the import error.
void ensure_numpy();

// True for an ndarray (or subclass) of exactly two dimensions whose element type is
// `type` or equivalent to it (a byte-swapped array is not).
bool is_2d_array_of(PyObject* object, ElementType type);

struct ArrayView {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::int64_t row_stride = 0;  // in elements, sign kept
    std::int64_t col_stride = 0;
    const void* data = nullptr;
    bool aligned = false;
    bool contiguous = false;  // C- or F-contiguous by NumPy's flags
};

// Reads the view of an array accepted by is_2d_array_of.
ArrayView array_view(PyObject* array, std::size_t element_size);

// The row-major rule: empty arrays pass, a dimension of length 1 is not judged by its stride.
bool is_row_major(const ArrayView& view);

inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// Checks the row-major rule and the flags; returns the element count.
// Messages: "Array must be C-contiguous (row-major) and {type_name}" and
// "{contiguity_prefix}The given array is not contiguous or is misaligned.".
std::uint64_t checked_contiguous(const ArrayView& view, const char* type_name, const std::string& contiguity_prefix);

}  // namespace kestoral::python
