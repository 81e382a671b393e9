// Wraps the parts of NumPy's C interface the module needs to read 2-D arrays. A caller first
// passes an object through is_2d_array_of, which also imports NumPy, then reads it with array_view
// and checks it with checked_contiguous before touching its data. Defining PY_ARRAY_UNIQUE_SYMBOL
// before the NumPy include names the shared API table, so other files built with the same symbol
// use the pointer that ensure_numpy fills.
#define PY_ARRAY_UNIQUE_SYMBOL KESTORAL_ARRAY_API
#include "python/numpy_array.h"

#include <numpy/arrayobject.h>

#include "python/interpreter.h"

namespace kestoral::python {

namespace {

int numpy_type_number(ElementType type) {
    switch (type) {
        case ElementType::Float64: return NPY_DOUBLE;
        case ElementType::UInt8: return NPY_UBYTE;
        case ElementType::Bool: return NPY_BOOL;
    }
    // Reached only for a value outside the three enumerators, since every case returns.
    return NPY_DOUBLE;
}

}  // namespace

// The import writes the table pointer that every NumPy call reads: once, and seen
// complete by every thread that passed through here.
void ensure_numpy() {
    static OnceCell<void**> api;
    api.get_or_make([] {
        if (PyArray_ImportNumPyAPI() < 0) throw_fetched();
        return PyArray_API;
    });
}

bool is_2d_array_of(PyObject* object, ElementType type) {
    ensure_numpy();
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 2) return false;
    // The descriptor comes back as a new reference; owned releases it on every return path below,
    // including the throw.
    PyArray_Descr* wanted = PyArray_DescrFromType(numpy_type_number(type));
    if (wanted == nullptr) throw_fetched();
    PyRef owned = PyRef::steal(reinterpret_cast<PyObject*>(wanted));
    PyArray_Descr* actual = PyArray_DESCR(array);
    // Pointer equality is the quick case; otherwise NumPy decides equivalence, so a float64
    // subclass or alias still passes.
    return actual == wanted || PyArray_EquivTypes(actual, wanted);
}

ArrayView array_view(PyObject* object, std::size_t element_size) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const npy_intp* shape = PyArray_SHAPE(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const auto size = static_cast<npy_intp>(element_size);
    ArrayView view;
    view.rows = static_cast<std::uint64_t>(shape[0]);
    view.cols = static_cast<std::uint64_t>(shape[1]);
    // Strides become element counts, e.g. a C-ordered 3x4 float64 array has byte strides (32, 8),
    // so row_stride 4 and col_stride 1.
    view.row_stride = strides[0] / size;
    view.col_stride = strides[1] / size;
    view.data = PyArray_DATA(array);
    const int flags = PyArray_FLAGS(array);
    view.aligned = (flags & NPY_ARRAY_ALIGNED) != 0;
    view.contiguous = (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
    return view;
}

bool is_row_major(const ArrayView& view) {
    if (view.rows == 0 || view.cols == 0) return true;
    const bool columns_ok = view.cols == 1 || view.col_stride == 1;
    // E.g. a 1x5 row passes whatever its row stride, and a 3x1 column passes whatever its column
    // stride.
    const bool rows_ok = view.rows == 1 || view.row_stride == static_cast<std::int64_t>(view.cols);
    return columns_ok && rows_ok;
}

std::uint64_t checked_contiguous(const ArrayView& view, const char* type_name, const std::string& contiguity_prefix) {
    if (!is_row_major(view)) throw_value_error(std::string("Array must be C-contiguous (row-major) and ") + type_name);
    const std::uint64_t count = view.rows * view.cols;  // cannot overflow: NumPy sized the array
    // Returning before the flag test lets an empty array pass even with a null data pointer or
    // unset flags.
    if (count == 0) return 0;
    if (!view.aligned || !view.contiguous || view.data == nullptr) throw_value_error(contiguity_prefix + kNotContiguous);
    return count;
}

}  // namespace kestoral::python
