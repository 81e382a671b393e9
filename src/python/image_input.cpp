#include "python/image_input.h"

#include "batch/batch_job.h"
#include "python/call_frame.h"

#include <cstring>
#include <new>

namespace kestoral::python {

namespace {

// One line of the enum-extraction TypeError: the variant's failure wrapped as
// "failed to extract field {enum}::{variant}.0" and its cause.
std::string variant_line(const char* enum_name, const char* variant, const PyErr& cause) {
    PyRef exception = cause.into_exception();
    std::string text = std::string("\n- variant ") + variant + " (" + variant + "): TypeError: failed to extract field " +
                       enum_name + "::" + variant + ".0, caused by ";
    if (!exception) return text + "<unknown error>";
    text += qualified_type_name(exception.get());
    if (const auto message = str_of(exception.get())) return text + ": " + *message;
    return text;
}

// The str variant: its UTF-8 text, or why it does not fit.
std::optional<std::string> try_path(PyObject* object, std::optional<PyErr>& failure) {
    if (!PyUnicode_Check(object)) {
        failure.emplace(type_conversion_error(object, "str"));
        return std::nullopt;
    }
    try {
        return utf8(object);
    } catch (const PyErr& error) {
        failure.emplace(error);
        return std::nullopt;
    }
}

bool try_array(PyObject* object, ElementType type, std::optional<PyErr>& failure) {
    try {
        if (is_2d_array_of(object, type)) return true;
        failure.emplace(type_conversion_error(object, "ndarray"));
    } catch (const PyErr& error) {
        failure.emplace(error);
    }
    return false;
}

}  // namespace

ImageInput extract_image_input(PyObject* object) {
    std::optional<PyErr> path_failure;
    std::optional<PyErr> array_failure;
    if (auto path = try_path(object, path_failure)) return {std::move(path), {}};
    if (try_array(object, ElementType::Float64, array_failure)) return {std::nullopt, PyRef::borrow(object)};
    throw_type_error(std::string("failed to extract enum ImageInput ('Path | Array')") +
                     variant_line("ImageInput", "Path", *path_failure) +
                     variant_line("ImageInput", "Array", *array_failure));
}

std::vector<std::string> to_path_list(PyObject* object) { return to_vector(object, to_text); }

namespace {

// The items of an image list, read once, as paths or as arrays when all of them are;
// otherwise why each form does not fit.
struct SortedImages {
    std::optional<BatchImageInput> input;
    std::optional<PyErr> paths_failure;
    std::optional<PyErr> arrays_failure;
};

SortedImages sort_image_items(std::vector<PyRef>& items) {
    SortedImages sorted;
    std::vector<std::string> paths;
    for (const PyRef& item : items) {
        try {
            paths.push_back(to_text(item.get()));
        } catch (const PyErr& error) {
            sorted.paths_failure.emplace(error);
            break;
        }
    }
    if (!sorted.paths_failure) {
        sorted.input = BatchImageInput{std::move(paths), {}};
        return sorted;
    }
    for (const PyRef& item : items) {
        if (!try_array(item.get(), ElementType::Float64, sorted.arrays_failure)) break;
    }
    if (!sorted.arrays_failure) sorted.input = BatchImageInput{std::nullopt, std::move(items)};
    return sorted;
}

[[noreturn]] void throw_batch_image_error(const PyErr& paths_failure, const PyErr& arrays_failure) {
    throw_type_error(std::string("failed to extract enum BatchImageInput ('Paths | Arrays')") +
                     variant_line("BatchImageInput", "Paths", paths_failure) +
                     variant_line("BatchImageInput", "Arrays", arrays_failure));
}

bool is_memory_error(const PyErr& error) {
    PyRef exception = error.into_exception();
    return exception && PyErr_GivenExceptionMatches(exception.get(), PyExc_MemoryError);
}

PyRef new_list(std::vector<PyRef>& items) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return list;
}

// A generator that yields `items`, then raises `error`: what reading them gave.
PyRef replay(std::vector<PyRef>& items, const PyErr& error) {
    static constexpr const char* kSource =
        "def replay(items, error):\n"
        "    yield from items\n"
        "    raise error\n";
    PyRef globals = checked(PyDict_New());
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw_fetched();
    checked(PyRun_String(kSource, Py_file_input, globals.get(), globals.get()));
    PyObject* function = PyDict_GetItemString(globals.get(), "replay");  // borrowed
    if (function == nullptr) throw_fetched();
    PyRef list = new_list(items);
    PyRef exception = error.into_exception();
    if (!exception) throw_fetched();
    return checked(PyObject_CallFunctionObjArgs(function, list.get(), exception.get(), nullptr));
}

}  // namespace

BatchImageInput extract_batch_image_input(PyObject* object) {
    std::vector<PyRef> items;
    try {
        items = to_items(object);
    } catch (const PyErr& error) {
        if (is_memory_error(error)) throw;
        throw_batch_image_error(error, error);
    }
    SortedImages sorted = sort_image_items(items);
    if (!sorted.input) throw_batch_image_error(*sorted.paths_failure, *sorted.arrays_failure);
    return std::move(*sorted.input);
}

StreamInput extract_stream_input(PyObject* images) {
    std::optional<SequenceReader> reader;
    try {
        reader.emplace(images);
    } catch (const PyErr& error) {
        // Too long to read ahead: it streams. Not a sequence: any iterable will do.
        if (is_memory_error(error)) return {std::nullopt, {}, checked(PyObject_GetIter(images))};
    }
    if (reader && !reader->length()) return {std::nullopt, {}, reader->take_iterator()};  // it only iterates
    if (reader) {
        std::vector<PyRef> items;
        try {
            items.reserve(reader->reserve_hint());
            while (PyRef item = reader->next()) items.push_back(std::move(item));
        } catch (const PyErr& error) {
            // The items read so far stream, then the error as the next item's.
            return {std::nullopt, {}, replay(items, error)};
        } catch (const std::bad_alloc&) {
            throw reader->too_large();
        }
        SortedImages sorted = sort_image_items(items);
        if (sorted.input) return {std::move(sorted.input->paths), std::move(sorted.input->arrays), {}};
        // Neither form: its items stream one by one, as those of any iterable, without a second read.
        return {std::nullopt, {}, checked(PyObject_GetIter(new_list(items).get()))};
    }
    PyRef iterator = PyRef::steal(PyObject_CallMethod(images, "__iter__", nullptr));
    if (!iterator) {
        PyErr_Clear();
        throw_value_error("images must be a list of file paths, a list of numpy arrays, or an iterable/generator");
    }
    return {std::nullopt, {}, std::move(iterator)};
}

std::vector<Frame> arrays_to_frames(const std::vector<PyRef>& arrays) {
    std::vector<Frame> frames;
    frames.reserve(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        frames.push_back(array_to_frame(arrays[i].get(), batch::array_label(i),
                                        "Array " + std::to_string(i) + " must be contiguous: "));
    }
    return frames;
}

Frame array_to_frame(PyObject* array, std::string name, const std::string& contiguity_prefix) {
    const ImageView view = float64_array_view(array, contiguity_prefix);
    Frame frame;
    frame.name = std::move(name);
    frame.data.assign(view.data.begin(), view.data.end());
    frame.height = view.rows;
    frame.width = view.cols;
    return frame;
}

ImageView float64_array_view(PyObject* array, const std::string& contiguity_prefix) {
    ArrayView view = array_view(array, sizeof(double));
    const std::uint64_t count = checked_contiguous(view, "float64", contiguity_prefix);
    const double* data = count == 0 ? nullptr : static_cast<const double*>(view.data);
    return ImageView{std::span<const double>(data, count), view.rows, view.cols};
}

void load_image(const ImageInput& input, LoadedImage& image) {
    if (input.path) {
        if (LoadError error = image.frame.load_tiff(*input.path)) throw_value_error("Failed to load TIFF: " + *error);
        image.view = image.frame.view();
        return;
    }
    image.view = float64_array_view(input.array.get(), "Array must be contiguous: ");
}

MaskInput extract_mask_input(PyObject* object) {
    std::optional<PyErr> path_failure;
    std::optional<PyErr> u8_failure;
    std::optional<PyErr> bool_failure;
    if (auto path = try_path(object, path_failure)) return {MaskVariant::Path, std::move(*path)};
    if (try_array(object, ElementType::UInt8, u8_failure)) return {MaskVariant::ArrayU8, {}};
    if (try_array(object, ElementType::Bool, bool_failure)) return {MaskVariant::ArrayBool, {}};
    throw_type_error(std::string("failed to extract enum MaskInput ('Path | ArrayU8 | ArrayBool')") +
                     variant_line("MaskInput", "Path", *path_failure) + variant_line("MaskInput", "ArrayU8", *u8_failure) +
                     variant_line("MaskInput", "ArrayBool", *bool_failure));
}

Mask load_mask_input(const MaskInput& input, PyObject* object) {
    if (input.variant == MaskVariant::Path) {
        Mask mask;
        if (LoadError error = load_mask_tiff(input.path, mask)) throw_value_error("Failed to load mask TIFF: " + *error);
        return mask;
    }
    const char* type_name = input.variant == MaskVariant::ArrayU8 ? "uint8" : "bool";
    ArrayView view = array_view(object, 1);
    const std::uint64_t count = checked_contiguous(view, type_name, "Mask must be contiguous: ");
    Mask mask;
    mask.rows = view.rows;
    mask.cols = view.cols;
    mask.data.resize(count);
    // NumPy stores bools as one byte each, 0 or 1.
    if (count > 0) std::memcpy(mask.data.data(), view.data, count);
    if (mask.data.size() != mask.rows * mask.cols) throw_value_error("mask size does not match dimensions");
    return mask;
}

}  // namespace kestoral::python
