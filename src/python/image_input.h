#pragma once
// Image and mask arguments: a TIFF path or a NumPy array, tried in that order.
#include "frame.h"
#include "image_view.h"
#include "mask.h"
#include "python/numpy_array.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestoral::python {

struct ImageInput {
    std::optional<std::string> path;  // the Path variant
    PyRef array;                      // the Array variant: a 2-D float64 ndarray
};

// Throws the "failed to extract enum ImageInput ..." TypeError when neither variant fits.
ImageInput extract_image_input(PyObject* object);

// An image ready for a kernel: the array read in place, or a file loaded into `frame`.
struct LoadedImage {
    Frame frame;
    ImageView view;
};

// The images of a batch: a list of paths, else a list of 2-D float64 arrays. Throws
// the "failed to extract enum BatchImageInput ..." TypeError when neither fits.
struct BatchImageInput {
    std::optional<std::vector<std::string>> paths;  // the Paths variant
    std::vector<PyRef> arrays;                      // the Arrays variant
};
BatchImageInput extract_batch_image_input(PyObject* object);

// The images of a stream: a list of paths, a list of arrays, else the iterator of any
// iterable. A sequence is read once, no further than its length, and sorted by its
// items; one without a length, or too long to read ahead, streams as an iterable.
struct StreamInput {
    std::optional<std::vector<std::string>> paths;
    std::vector<PyRef> arrays;
    PyRef iterator;
};
// Throws "images must be a list of file paths, ..." when `images` is not iterable.
StreamInput extract_stream_input(PyObject* images);

// A list of path texts (a sequence, not a str, of str).
std::vector<std::string> to_path_list(PyObject* object);

// Copies each array into a frame named "array[i]" (own row order), after its layout
// checks; the first array that fails them ends the conversion. Runs the interpreter's
// signal handlers between two arrays, at most every kInterruptCheckInterval.
std::vector<Frame> arrays_to_frames(const std::vector<PyRef>& arrays);

// Copies one 2-D float64 array into a frame named `name` (own row order), after its
// layout checks; `contiguity_prefix` starts the message of the second check.
Frame array_to_frame(PyObject* array, std::string name, const std::string& contiguity_prefix);

// Checks an array's layout, or loads a path ("Failed to load TIFF: {}").
void load_image(const ImageInput& input, LoadedImage& image);

// The view of a 2-D float64 array after the layout rule and the contiguity check;
// `contiguity_prefix` starts the message of the second.
ImageView float64_array_view(PyObject* array, const std::string& contiguity_prefix);

// A mask argument (not None): a TIFF path, or a 2-D uint8 or bool array.
enum class MaskVariant { Path, ArrayU8, ArrayBool };
struct MaskInput {
    MaskVariant variant;
    std::string path;
};

// Throws the "failed to extract enum MaskInput ..." TypeError when no variant fits.
MaskInput extract_mask_input(PyObject* object);

// The mask of `object`, converted to `input`: the file loaded ("Failed to load
// mask TIFF: {}") or the array's layout checked and its values copied.
Mask load_mask_input(const MaskInput& input, PyObject* object);

}  // namespace kestoral::python
