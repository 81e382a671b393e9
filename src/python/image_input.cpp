/*
 * Converts Python image and mask arguments into paths, arrays or copied frames. Each extractor
 * tries its forms in order through FormAttempts: a form is a lambda that throws when the object
 * does not fit, every failure is recorded under its form's name, and raise() reports them together
 * when no form fits. Stream input reads a sequence once and sorts its items into paths or arrays;
 * otherwise it hands back an iterator, and if reading fails partway it replays the items already
 * read, then the error. Views point into the array's own buffer, while frames and masks copy the
 * values out.
 */
#include "python/image_input.h"

#include "batch/batch_job.h"
#include "interrupt_clock.h"
#include "python/call_frame.h"
#include "python/interpreter.h"

#include <cstring>
#include <new>

namespace kestoral::python {

namespace {

// A 2-D ndarray of `type` (borrowed back), else the type-conversion error naming "ndarray".
PyObject* to_2d_array(PyObject* object, ElementType type) {
    // The object comes back unchanged and no reference is added; inside an attempt its only job is
    // to make that attempt succeed.
    if (!is_2d_array_of(object, type)) throw type_conversion_error(object, "ndarray");
    return object;
}

}  // namespace

ImageInput extract_image_input(PyObject* object) {
    FormAttempts forms("ImageInput", "Path | Array");
    // A str is tried first, so text always becomes a path even if another form could also take it.
    if (auto path = forms.attempt("Path", [&] { return to_text(object); })) return {std::move(path), {}};
    if (forms.attempt("Array", [&] { return to_2d_array(object, ElementType::Float64); })) {
        // No data is copied here; the array object itself is kept, and layout checks wait for
        // load_image.
        return {std::nullopt, PyRef::borrow(object)};
    }
    // Both Path and Array have failed and been recorded, so the TypeError lists both reasons.
    forms.raise();
}

std::vector<std::string> to_path_list(PyObject* object) { return to_vector(object, to_text); }

namespace {

// The items of an image list, read once, as paths, else as arrays when all of them are.
std::optional<BatchImageInput> sort_image_items(std::vector<PyRef>& items, FormAttempts& forms) {
    // One item that is not text fails the whole form. For ["a.tif", arr], Paths fails at item 1,
    // and Arrays then fails at item 0.
    auto paths = forms.attempt("Paths", [&] {
        std::vector<std::string> texts;
        texts.reserve(items.size());
        for (const PyRef& item : items) texts.push_back(to_text(item.get()));
        return texts;
    });
    if (paths) return BatchImageInput{std::move(paths), {}};
    const auto arrays = forms.attempt("Arrays", [&] {
        for (const PyRef& item : items) to_2d_array(item.get(), ElementType::Float64);
        return true;
    });
    // The items are moved into the result, so the caller's vector is empty afterwards. On failure
    // it is left untouched, which lets extract_stream_input still build a list from it.
    if (arrays) return BatchImageInput{std::nullopt, std::move(items)};
    return std::nullopt;
}

PyRef new_list(std::vector<PyRef>& items) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SET_ITEM steals the reference, so release() hands it to the list and leaves a
        // null PyRef in `items`.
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
    // A fresh globals dict with builtins lets the definition run apart from any module; both
    // globals and locals are that dict, so `replay` lands in it.
    PyRef globals = checked(PyDict_New());
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw_fetched();
    checked(PyRun_String(kSource, Py_file_input, globals.get(), globals.get()));
    // The borrowed function stays alive because `globals` lives until the call below has returned.
    PyObject* function = PyDict_GetItemString(globals.get(), "replay");  // borrowed
    if (function == nullptr) throw_fetched();
    PyRef list = new_list(items);
    PyRef exception = error.into_exception();
    if (!exception) throw_fetched();
    // Calling a generator function only builds the generator. The items and then the error reach
    // the consumer in order, so the error surfaces at the index where reading stopped.
    return checked(PyObject_CallFunctionObjArgs(function, list.get(), exception.get(), nullptr));
}

}  // namespace

BatchImageInput extract_batch_image_input(PyObject* object) {
    FormAttempts forms("BatchImageInput", "Paths | Arrays");
    std::vector<PyRef> items;
    try {
        items = to_items(object);
    } catch (const PyErr& error) {
        // Neither form can read it.
        forms.keep("Paths", error);
        forms.keep("Arrays", error);
        forms.raise();
    }
    if (auto input = sort_image_items(items, forms)) return std::move(*input);
    forms.raise();
}

StreamInput extract_stream_input(PyObject* images) {
    std::optional<SequenceReader> reader;
    try {
        reader.emplace(images);
    } catch (const PyErr& error) {
        // Too long to read ahead: it streams. Not a sequence: any iterable will do.
        if (error.matches(PyExc_MemoryError)) return {std::nullopt, {}, checked(PyObject_GetIter(images))};
        // A conversion failure leaves `reader` empty and falls through to the `__iter__` path
        // below; any other error propagates.
        if (!is_conversion_failure(error)) throw;
    }
    // A reader without a length is only iterated, never read ahead.
    if (reader && !reader->length()) return {std::nullopt, {}, reader->take_iterator()};  // it only iterates
    if (reader) {
        std::vector<PyRef> items;
        try {
            items.reserve(reader->reserve_hint());
            while (PyRef item = reader->next()) items.push_back(std::move(item));
        } catch (const PyErr& error) {
            // Errors beyond a conversion failure propagate; any other error becomes the replayed
            // stream's final item.
            if (is_beyond_conversion(error)) throw;
            // The items read so far stream, then the error as the next item's.
            return {std::nullopt, {}, replay(items, error)};
        } catch (const std::bad_alloc&) {
            // Running out of memory while collecting the items becomes the reader's too-large
            // error instead of a bare bad_alloc.
            throw reader->too_large();
        }
        // The forms are only tried here: why one does not fit is not needed.
        FormAttempts forms("StreamInput", "Paths | Arrays");
        if (auto input = sort_image_items(items, forms)) return {std::move(input->paths), std::move(input->arrays), {}};
        // Neither form: its items stream one by one, as those of any iterable, without a second read.
        return {std::nullopt, {}, checked(PyObject_GetIter(new_list(items).get()))};
    }
    PyRef iterator = PyRef::steal(PyObject_CallMethod(images, "__iter__", nullptr));
    if (!iterator) {
        PyErr error = PyErr::fetch();
        // Only failures beyond conversion keep their own error; every other `__iter__` failure
        // becomes the single ValueError below.
        if (is_beyond_conversion(error)) throw error;
        throw_value_error("images must be a list of file paths, a list of numpy arrays, or an iterable/generator");
    }
    return {std::nullopt, {}, std::move(iterator)};
}

std::vector<Frame> arrays_to_frames(const std::vector<PyRef>& arrays) {
    // A long list takes seconds to copy: Ctrl-C is taken between two arrays.
    InterruptClock clock(check_signals);
    std::vector<Frame> frames;
    frames.reserve(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        // The check runs before each copy, so an interrupt raised there stops the loop before the
        // next array and drops every frame copied so far.
        clock.check_if_due();
        frames.push_back(array_to_frame(arrays[i].get(), batch::array_label(i),
                                        "Array " + std::to_string(i) + " must be contiguous: "));
    }
    return frames;
}

Frame array_to_frame(PyObject* array, std::string name, const std::string& contiguity_prefix) {
    const ImageView view = float64_array_view(array, contiguity_prefix);
    Frame frame;
    frame.name = std::move(name);
    // The values are copied, so the frame no longer depends on the array once this returns.
    frame.data.assign(view.data.begin(), view.data.end());
    frame.height = view.rows;
    frame.width = view.cols;
    return frame;
}

ImageView float64_array_view(PyObject* array, const std::string& contiguity_prefix) {
    ArrayView view = array_view(array, sizeof(double));
    const std::uint64_t count = checked_contiguous(view, "float64", contiguity_prefix);
    // An array with no elements, say 0×5, gets a null pointer and an empty span, so its buffer is
    // never read.
    const double* data = count == 0 ? nullptr : static_cast<const double*>(view.data);
    return ImageView{std::span<const double>(data, count), view.rows, view.cols};
}

void load_image(const ImageInput& input, LoadedImage& image) {
    if (input.path) {
        if (LoadError error = image.frame.load_tiff(*input.path)) throw_value_error("Failed to load TIFF: " + *error);
        // For a path, the view points into `image.frame`, which the caller must keep alive.
        image.view = image.frame.view();
        return;
    }
    // For an array, `frame` stays empty and the view reads the array's buffer in place.
    image.view = float64_array_view(input.array.get(), "Array must be contiguous: ");
}

MaskInput extract_mask_input(PyObject* object) {
    FormAttempts forms("MaskInput", "Path | ArrayU8 | ArrayBool");
    // Path is tried before uint8, and uint8 before bool. The array forms carry no data; the object
    // itself is passed again to load_mask_input.
    if (auto path = forms.attempt("Path", [&] { return to_text(object); })) return {MaskVariant::Path, std::move(*path)};
    if (forms.attempt("ArrayU8", [&] { return to_2d_array(object, ElementType::UInt8); })) {
        return {MaskVariant::ArrayU8, {}};
    }
    if (forms.attempt("ArrayBool", [&] { return to_2d_array(object, ElementType::Bool); })) {
        return {MaskVariant::ArrayBool, {}};
    }
    forms.raise();
}

Mask load_mask_input(const MaskInput& input, PyObject* object) {
    if (input.variant == MaskVariant::Path) {
        Mask mask;
        if (LoadError error = load_mask_tiff(input.path, mask)) throw_value_error("Failed to load mask TIFF: " + *error);
        return mask;
    }
    const char* type_name = input.variant == MaskVariant::ArrayU8 ? "uint8" : "bool";
    // Both uint8 and bool are one byte per element, so one size check serves both.
    ArrayView view = array_view(object, 1);
    const std::uint64_t count = checked_contiguous(view, type_name, "Mask must be contiguous: ");
    Mask mask;
    mask.rows = view.rows;
    mask.cols = view.cols;
    mask.data.resize(count);
    // NumPy stores bools as one byte each, 0 or 1.
    if (count > 0) std::memcpy(mask.data.data(), view.data, count);
    // For a contiguous 3×4 mask, count is 12 and matches rows × cols.
    if (mask.data.size() != mask.rows * mask.cols) throw_value_error("mask size does not match dimensions");
    return mask;
}

}  // namespace kestoral::python
