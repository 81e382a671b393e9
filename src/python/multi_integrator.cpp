// The MultiIntegrator class: one merged 1-D pattern from one image per detector.
#include <cmath>
#include <cstring>

#include "integration/multi.h"
#include "interrupt_clock.h"
#include "pool.h"
#include "python/image_input.h"
#include "python/integrator.h"
#include "python/interpreter.h"
#include "python/py_integration_result.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

// The record behind each Python object: the member states in the given order, which is also the
// order images must follow in integrate1d and batch1d.
struct PyMultiIntegrator {
    IntegratorStates integrators;
};

// Traits read by PyClass<MultiIntegratorClass>; slots() below supplies the docstring, the method
// table and the constructor.
struct MultiIntegratorClass {
    using Record = PyMultiIntegrator;
    static constexpr const char* name = "MultiIntegrator";
    static constexpr bool unsendable = true;
    static constexpr const char* type_path = "kestoral::python::multi_integrator::PyMultiIntegrator";
    static std::vector<PyType_Slot> slots();
};

using MultiIntegratorType = PyClass<MultiIntegratorClass>;

// Used by same_bound as an absolute difference, so it is about one rounding step only for bounds
// near magnitude 1.
constexpr double kRangeTolerance = 2.220446049250313e-16;  // 2^-52

// Bit-identical bounds agree; otherwise the difference must be a number within the tolerance.
bool same_bound(double bound, double reference) {
    // Bits are compared first so equal infinities or identical NaNs match, which the subtraction
    // cannot do: inf - inf is NaN and fails the <=. Conversely 0.0 and -0.0 differ in bits but
    // their difference 0 passes below.
    if (std::memcmp(&bound, &reference, sizeof bound) == 0) return true;
    return std::fabs(bound - reference) <= kRangeTolerance;
}

// Precondition: members is non-empty, because front() is read; multi_integrator_new rejects an
// empty list first. Every member, the first included, is checked against the first one's unit and
// range, and the first failure throws with that index.
void check_members(const IntegratorStates& members) {
    const IntegratorState& first = *members.front();
    // Checked before the loop so the first member gets its own message and the loop can
    // dereference first.radial_range.
    if (!first.radial_range) throw_value_error("All integrators must have a radial_range set for MultiIntegrator");
    for (std::size_t i = 0; i < members.size(); ++i) {
        const IntegratorState& member = *members[i];
        const std::string index = std::to_string(i);
        if (member.method.kind == IntegrationMethod::Kind::Histogram) {
            throw_value_error("MultiIntegrator does not support Histogram method (integrator " + index + ")");
        }
        if (member.radial_unit != first.radial_unit) {
            throw_value_error("All integrators must have the same radial_unit (integrator " + index + " differs)");
        }
        if (!member.radial_range) {
            throw_value_error("All integrators must have a radial_range set (integrator " + index + " missing)");
        }
        // Each end is compared on its own: (0.0, 1.0) and (0.0, 1.0 + 2^-52) match, (0.0, 1.0) and
        // (0.0, 1.001) do not.
        if (!same_bound(member.radial_range->first, first.radial_range->first) ||
            !same_bound(member.radial_range->second, first.radial_range->second)) {
            throw_value_error("All integrators must have the same radial_range (integrator " + index + " differs)");
        }
    }
}

constexpr const char* kNewParameters[] = {"integrators"};
// One parameter; the final count is how many leading parameters are required, as in the other
// specs of this file.
constexpr ArgumentSpec kNewSpec{"MultiIntegrator", "__new__", kNewParameters, 1};

PyObject* multi_integrator_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return run_object_frame([&] {
        auto slots = extract_arguments<1>(kNewSpec, args, kwargs);
        // Every item of the iterable must convert to an integrator reference; one bad item fails
        // the whole argument.
        std::vector<IntegratorRef> borrowed = convert_argument("integrators", [&] {
            std::vector<IntegratorRef> refs;
            for (PyRef& item : to_items(slots[0])) refs.push_back(extract_integrator_ref(item.get()));
            return refs;
        });
        // Must come before check_members, which reads the first member.
        if (borrowed.empty()) throw_value_error("MultiIntegrator requires at least one integrator");
        IntegratorStates members;
        members.reserve(borrowed.size());
        // Only each reference's state is kept in the record; the references themselves are dropped
        // at the end of this call.
        for (const IntegratorRef& ref : borrowed) members.push_back(ref.state());
        check_members(members);
        // cls is passed through so the new object gets the type that __new__ was called on.
        return MultiIntegratorType::create(PyMultiIntegrator{std::move(members)}, reinterpret_cast<PyObject*>(cls));
    });
}

// One detector's image for a merge: a loaded frame, or an owned copy of an array.
struct MergeImage {
    // Pixel storage for a TIFF input; left empty for an array input.
    Frame frame;
    // Owned pixels for an array input; left empty for a TIFF input.
    std::vector<double> copy;
    // Points into frame or copy of this same object, so the object must not move or be destroyed
    // while the view is read.
    ImageView view;
    // True only for a TIFF input; merge_set reads it to choose the integration path.
    bool from_file = false;
};

// Converts every item of the iterable; the first item that fails stops the whole set.
std::vector<ImageInput> convert_image_set(PyObject* object) {
    std::vector<ImageInput> inputs;
    for (PyRef& item : to_items(object)) inputs.push_back(extract_image_input(item.get()));
    return inputs;
}

// Loads or copies the images of one set, taking Ctrl-C between two of them.
template <class LoadMessage>
std::vector<MergeImage> load_image_set(const std::vector<ImageInput>& inputs, LoadMessage&& load_message,
                                       InterruptClock& clock) {
    // Sized up front so no element moves after its view has been pointed into it.
    std::vector<MergeImage> images(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Runs before every image, the first one included, so an interrupt can stop the set before
        // the next file is read.
        clock.check_if_due();
        MergeImage& image = images[i];
        if (inputs[i].path) {
            // The prefix from load_message is joined to the loader's text, e.g. "Failed to load
            // TIFF for detector 2: " followed by the error.
            if (LoadError error = image.frame.load_tiff(*inputs[i].path)) throw_value_error(load_message(i) + *error);
            image.view = image.frame.view();
            image.from_file = true;
        } else {
            // Rejects a non-contiguous array with this prefix; the pixels are then copied, so the
            // view no longer reads the array object's memory.
            ImageView array = float64_array_view(inputs[i].array.get(), "Array must be contiguous: ");
            image.copy.assign(array.data.begin(), array.data.end());
            image.view = ImageView{image.copy, array.rows, array.cols};
        }
    }
    return images;
}

// Merges one set: the file path is used when every image came from a TIFF and the slice path when
// any came from an array; errors selects the variance variant; the call runs on the global pool.
IntegrationResult merge_set(const IntegratorStates& members, const std::vector<MergeImage>& images,
                            std::uint64_t n_points, bool errors) {
    std::vector<ImageView> views;
    bool all_files = true;
    for (const MergeImage& image : images) {
        views.push_back(image.view);
        // A single array input turns all_files off for the whole set, so TIFF, array, TIFF takes
        // the slice path.
        all_files = all_files && image.from_file;
    }
    Integration1dOutput output = run_in_global_pool([&] {
        if (all_files) {
            return errors ? multi_integrate1d_with_variance(members, views, n_points)
                          : multi_integrate1d(members, views, n_points);
        }
        return errors ? multi_integrate1d_with_variance_from_slices(members, views, n_points)
                      : multi_integrate1d_from_slices(members, views, n_points);
    });
    // Only radial, intensity and errors are moved from the output into the result.
    IntegrationResult result;
    result.radial = std::move(output.radial);
    result.intensity = std::move(output.intensity);
    result.errors = std::move(output.errors);
    return result;
}

constexpr const char* kIntegrateParameters[] = {"images", "n_points", "errors"};
constexpr ArgumentSpec kIntegrateSpec{"MultiIntegrator", "integrate1d", kIntegrateParameters, 2};
constexpr ArgumentSpec kBatchSpec{"MultiIntegrator", "batch1d", kIntegrateParameters, 2};

PyObject* integrate1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The record is borrowed shared; of the three slots, images and n_points are required.
    return MultiIntegratorType::method<SharedBorrow, 3>(
        kIntegrateSpec, self, args, nargs, kwnames, [](PyMultiIntegrator& record, auto& slots) {
            std::vector<ImageInput> inputs = convert_argument("images", [&] { return convert_image_set(slots[0]); });
            std::uint64_t n_points = convert_argument("n_points", [&] { return to_count(slots[1]); });
            // An omitted errors slot means false and is never converted.
            bool errors = slots[2] != nullptr && convert_argument("errors", [&] { return to_flag(slots[2]); });
            // Checked only after all three arguments converted, so a conversion error is raised
            // before a zero count is.
            if (n_points == 0) throw_value_error("n_points must be positive");
            const IntegratorStates& members = record.integrators;
            // Compared before any file is read or any array is copied.
            if (inputs.size() != members.size()) {
                throw_value_error("Expected " + std::to_string(members.size()) + " images (one per detector), got " +
                                  std::to_string(inputs.size()));
            }
            InterruptClock clock(check_signals);
            // All images of the call are held at once; the detector index in a load failure is the
            // position in images.
            auto images = load_image_set(
                inputs, [](std::size_t i) { return "Failed to load TIFF for detector " + std::to_string(i) + ": "; },
                clock);
            // Drops the inputs, and any array references they hold, before the merge; the images
            // already own or hold their pixels.
            inputs.clear();
            return new_integration_result_object(merge_set(members, images, n_points, errors));
        });
}

PyObject* batch1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Same arguments as integrate1d, but images is an iterable of sets; every set is converted
    // before any is loaded.
    return MultiIntegratorType::method<SharedBorrow, 3>(
        kBatchSpec, self, args, nargs, kwnames, [](PyMultiIntegrator& record, auto& slots) {
            std::vector<std::vector<ImageInput>> sets = convert_argument("images", [&] {
                std::vector<std::vector<ImageInput>> converted;
                for (PyRef& set : to_items(slots[0])) converted.push_back(convert_image_set(set.get()));
                return converted;
            });
            std::uint64_t n_points = convert_argument("n_points", [&] { return to_count(slots[1]); });
            bool errors = slots[2] != nullptr && convert_argument("errors", [&] { return to_flag(slots[2]); });
            if (n_points == 0) throw_value_error("n_points must be positive");
            const IntegratorStates& members = record.integrators;
            std::vector<IntegrationResult> results;
            InterruptClock clock(check_signals);
            // Sets are processed one after another; each set's images are freed at the end of its
            // iteration, so only one set's pixels are held at a time.
            for (std::size_t k = 0; k < sets.size(); ++k) {
                // Checked once per set, in addition to the checks before each image inside
                // load_image_set.
                clock.check_if_due();
                // Checked per set, so earlier sets are already merged when a later set fails; the
                // exception discards every result gathered so far.
                if (sets[k].size() != members.size()) {
                    throw_value_error("Frame set " + std::to_string(k) + " has " + std::to_string(sets[k].size()) +
                                      " images, expected " + std::to_string(members.size()) + " (one per detector)");
                }
                auto images = load_image_set(
                    sets[k],
                    [k](std::size_t i) {
                        return "Failed to load TIFF for detector " + std::to_string(i) + " frame " + std::to_string(k) +
                               ": ";
                    },
                    clock);
                results.push_back(merge_set(members, images, n_points, errors));
            }
            // An empty images iterable gives an empty list.
            PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(results.size())));
            for (std::size_t k = 0; k < results.size(); ++k) {
                // PyList_SET_ITEM takes over the reference that release() gives up, so the list
                // owns each result object.
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                                new_integration_result_object(std::move(results[k])).release());
            }
            return list;
        });
}

// Method table closed by the null sentinel; each docstring's first line before "--" is the
// signature CPython exposes as __text_signature__.
PyMethodDef methods[] = {
    {"integrate1d", fastcall(integrate1d), METH_FASTCALL | METH_KEYWORDS,
     "integrate1d($self, images, n_points, errors=False)\n--\n\n"
     "Integrate one image per detector and merge into a single 1D pattern.\n\n"
     "# Arguments\n"
     "* `images` - One image per detector, in the order of the integrators: TIFF paths or 2D float64 arrays\n"
     "* `n_points` - Number of radial bins\n"
     "* `errors` - Also compute merged Poisson errors\n\n"
     "# Returns\n"
     "* An IntegrationResult: summed signal over summed normalization of every detector, per bin\n"},
    {"batch1d", fastcall(batch1d), METH_FASTCALL | METH_KEYWORDS,
     "batch1d($self, images, n_points, errors=False)\n--\n\n"
     "Batch integrate multiple sets of detector images.\n\n"
     "# Arguments\n"
     "* `images` - A list of image sets, each with one image per detector\n"
     "* `n_points` - Number of radial bins\n"
     "* `errors` - Also compute merged Poisson errors\n\n"
     "# Returns\n"
     "* A list of IntegrationResult, one per set\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc = "MultiIntegrator(integrators)\n--\n\n";

}  // namespace

// The constructor is multi_integrator_new, so every instance is validated by check_members before
// it exists.
std::vector<PyType_Slot> MultiIntegratorClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_methods, methods},
        {Py_tp_new, reinterpret_cast<void*>(multi_integrator_new)},
    };
}

PyObject* multi_integrator_type_object_fallible() { return MultiIntegratorType::type_object_fallible(); }

}  // namespace kestoral::python
