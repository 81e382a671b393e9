/*
 * Defines the Python Integrator type: its constructor, from_poni_dict, the setters, single-image
 * integration and the method table, which also routes the batch methods to integrator_batch. Each
 * entry point matches its arguments against an ArgumentSpec into a slot array, then converts each
 * slot with convert_argument under its parameter's name. The work itself runs on the
 * IntegratorState behind record.inner. Reads and integrations take a shared borrow. Setters take
 * an exclusive borrow and also refuse while any other owner holds the state's shared_ptr; they
 * recompute maps in the global pool only once maps exist.
 */
#include "python/integrator.h"

#include <atomic>

#include "integration/kernel_dispatch.h"
#include "integration/methods_2d.h"
#include "pool.h"
#include "poni.h"
#include "python/image_input.h"
#include "python/integrator_batch.h"
#include "python/poni_dict.h"
#include "python/py_integration_result.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

// Each field stays empty when its argument is not given, leaving the choice of default to the
// parse and build functions.
struct Settings {
    std::optional<std::string> method;
    std::optional<double> polarization_factor;
    std::optional<std::uint64_t> n_ss;
    std::optional<std::string> unit;
    std::optional<RadialRange> radial_range;
};

// Converts the five optional settings, slots 1 to 5, in parameter order.
Settings convert_settings(PyObject* const* slots) {
    // The caller passes the slots from parameter 1 onward, so slots[0] here is "method" and
    // slots[4] is "radial_range".
    Settings settings;
    if (given(slots[0])) settings.method = convert_argument("method", [&] { return lowered_text(slots[0]); });
    if (given(slots[1]))
        settings.polarization_factor = convert_argument("polarization_factor", [&] { return to_float(slots[1]); });
    if (given(slots[2])) settings.n_ss = convert_argument("n_ss", [&] { return to_count(slots[2]); });
    if (given(slots[3])) settings.unit = convert_argument("unit", [&] { return lowered_text(slots[3]); });
    if (given(slots[4]))
        settings.radial_range = convert_argument("radial_range", [&] { return to_float_pair(slots[4]); });
    return settings;
}

PyRef new_integrator_object(PyObject* cls, PoniGeometry geometry, const Settings& settings) {
    // n_ss is parsed together with the method, since it only belongs to the supersampled method.
    IntegrationMethod method = parse_integration_method(settings.method, settings.n_ss);
    RadialUnit unit = parse_radial_unit(settings.unit);
    auto state =
        build_integrator_state(std::move(geometry), method, unit, settings.polarization_factor, settings.radial_range);
    // The constructor passes the class it was called on, so a subclass of Integrator gets an
    // instance of that subclass.
    return IntegratorType::create(PyIntegrator{std::move(state)}, cls);
}

// Setters recompute the per-pixel maps in parallel; before the first integration
// there are none, and the worker pool is left unstarted.
template <class F>
void run_setter(IntegratorState& state, F&& work) {
    // An empty snapshot means no per-pixel maps have been built yet, so the setter runs inline and
    // the pool is not started.
    if (state.geometry_state.snapshot()->size() == 0)
        work();
    else
        run_in_global_pool(std::forward<F>(work));
}

// Setters may write settings that worker threads read without a lock: only with the sole handle.
IntegratorState& sole_state(const std::shared_ptr<IntegratorState>& state) {
    // A batch operation holds its own copy of the shared_ptr, so any count above 1 means other
    // threads may still read the state.
    if (state.use_count() != 1) throw_value_error("Integrator is in use by a batch operation");
    // The acquire fence keeps this thread's later reads and writes of the state from moving ahead
    // of the count check.
    std::atomic_thread_fence(std::memory_order_acquire);
    return *state;
}

constexpr const char* kNewParameters[] = {"poni_path", "method", "polarization_factor", "n_ss", "unit", "radial_range"};
// Only the first parameter, poni_path, is required; the other five may be omitted.
constexpr ArgumentSpec kNewSpec{"Integrator", "__new__", kNewParameters, 1};

PyObject* integrator_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return run_object_frame([&] {
        auto slots = extract_arguments<6>(kNewSpec, args, kwargs);
        std::string path = convert_argument("poni_path", [&] { return to_text(slots[0]); });
        Settings settings = convert_settings(slots.data() + 1);
        // The file is read only after every argument has been converted, so a bad argument fails
        // without touching the file.
        PoniGeometry geometry = load_poni_file(path);
        return new_integrator_object(reinterpret_cast<PyObject*>(cls), std::move(geometry), settings);
    });
}

constexpr const char* kFromDictParameters[] = {"poni_dict", "method", "polarization_factor",
                                               "n_ss",      "unit",   "radial_range"};
constexpr ArgumentSpec kFromDictSpec{"Integrator", "from_poni_dict", kFromDictParameters, 1};

// The class argument goes unused; the instance is always of the base Integrator type.
PyObject* from_poni_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<6>(kFromDictSpec, args, nargs, kwnames);
        // to_dict hands back the dict object itself for poni_geometry_from_dict to read.
        PyObject* dict = convert_argument("poni_dict", [&] { return to_dict(slots[0]); });
        Settings settings = convert_settings(slots.data() + 1);
        PoniGeometry geometry = poni_geometry_from_dict(dict);
        return new_integrator_object(IntegratorType::type_object(), std::move(geometry), settings);
    });
}

PyObject* get_unit(PyObject* self, PyObject*) {
    // A shared borrow is enough, since only the unit is read.
    return IntegratorType::method<SharedBorrow>(
        self, [](PyIntegrator& record) { return new_str(std::string(radial_unit_name(record.inner->radial_unit))); });
}

constexpr const char* kSetUnitParameters[] = {"unit"};
constexpr ArgumentSpec kSetUnitSpec{"Integrator", "set_unit", kSetUnitParameters, 1};

PyObject* set_unit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<ExclusiveBorrow, 1>(
        kSetUnitSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            // The text is converted before the busy check, so a bad argument reports a conversion
            // error even while a batch runs.
            std::string unit = convert_argument("unit", [&] { return lowered_text(slots[0]); });
            IntegratorState& state = sole_state(record.inner);
            RadialUnit parsed = parse_radial_unit(unit);
            run_setter(state, [&] { state.set_unit(parsed); });
            return PyRef::borrow(Py_None);
        });
}

constexpr const char* kSetMethodParameters[] = {"method", "n_ss"};
constexpr ArgumentSpec kSetMethodSpec{"Integrator", "set_method", kSetMethodParameters, 1};

PyObject* set_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<ExclusiveBorrow, 2>(
        kSetMethodSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            std::string method = convert_argument("method", [&] { return lowered_text(slots[0]); });
            std::optional<std::uint64_t> n_ss;
            if (given(slots[1])) n_ss = convert_argument("n_ss", [&] { return to_count(slots[1]); });
            IntegratorState& state = sole_state(record.inner);
            // The method is set on the calling thread directly, without run_setter or the pool.
            state.set_method(parse_integration_method(method, n_ss));
            return PyRef::borrow(Py_None);
        });
}

constexpr const char* kSetPolarizationParameters[] = {"polarization_factor"};
constexpr ArgumentSpec kSetPolarizationSpec{"Integrator", "set_polarization_factor", kSetPolarizationParameters, 1};

PyObject* set_polarization_factor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<ExclusiveBorrow, 1>(
        kSetPolarizationSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            std::optional<double> factor;
            // Only an explicit None clears the factor; every other value has to convert to a
            // float.
            if (slots[0] != Py_None)
                factor = convert_argument("polarization_factor", [&] { return to_float(slots[0]); });
            IntegratorState& state = sole_state(record.inner);
            run_setter(state, [&] { state.set_polarization_factor(factor); });
            return PyRef::borrow(Py_None);
        });
}

constexpr const char* kSetMaskParameters[] = {"mask"};
constexpr ArgumentSpec kSetMaskSpec{"Integrator", "set_mask", kSetMaskParameters, 1};

PyObject* set_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<ExclusiveBorrow, 1>(
        kSetMaskSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            // None clears the mask through the same busy check as clear_mask.
            if (slots[0] == Py_None) {
                sole_state(record.inner).clear_mask();
                return PyRef::borrow(Py_None);
            }
            // Only the conversion is the argument's: the busy refusal and the load are not.
            MaskInput input = convert_argument("mask", [&] { return extract_mask_input(slots[0]); });
            // This first call only refuses a busy integrator before the file is loaded; the second
            // call provides the state that receives the mask.
            sole_state(record.inner);
            Mask mask = load_mask_input(input, slots[0]);
            // The mask is stored as a shared const pointer, so holders of an earlier mask keep
            // their own copy.
            sole_state(record.inner).set_mask(std::make_shared<const Mask>(std::move(mask)));
            return PyRef::borrow(Py_None);
        });
}

PyObject* clear_mask(PyObject* self, PyObject*) {
    return IntegratorType::method<ExclusiveBorrow>(self, [](PyIntegrator& record) {
        sole_state(record.inner).clear_mask();
        return PyRef::borrow(Py_None);
    });
}

// ---- integration ----

constexpr const char* kIntegrate1dParameters[] = {"image", "n_points", "errors"};
// azimuthal_std can be given only by keyword and defaults to false.
constexpr KeywordOnly kIntegrate1dKeywords[] = {{"azimuthal_std", false}};
constexpr ArgumentSpec kIntegrate1dSpec{"Integrator", "integrate1d", kIntegrate1dParameters, 2, kIntegrate1dKeywords};

PyObject* integrate1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 4>(
        kIntegrate1dSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            ImageInput input = convert_argument("image", [&] { return extract_image_input(slots[0]); });
            std::uint64_t n_points = convert_argument("n_points", [&] { return to_count(slots[1]); });
            // An absent slot is null, and the && skips conversion, so an omitted flag reads as
            // false.
            bool errors = slots[2] != nullptr && convert_argument("errors", [&] { return to_flag(slots[2]); });
            bool azimuthal_std =
                slots[3] != nullptr && convert_argument("azimuthal_std", [&] { return to_flag(slots[3]); });
            // Zero is refused after every argument has converted but before the image is loaded.
            if (n_points == 0) throw_value_error("n_points must be positive");
            LoadedImage image;
            load_image(input, image);
            IntegratorState& state = *record.inner;
            // A frame is passed only for an image loaded from a file; for an array it is null and
            // the kernel sees the view alone.
            const Frame* frame = input.path ? &image.frame : nullptr;
            IntegrationResult result = run_in_global_pool(
                [&] { return integrate1d_result(state, frame, image.view, n_points, errors, azimuthal_std); });
            return new_integration_result_object(std::move(result));
        });
}

constexpr const char* kIntegrate2dParameters[] = {"image", "n_radial", "n_azimuthal", "errors", "azimuthal_range"};
constexpr ArgumentSpec kIntegrate2dSpec{"Integrator", "integrate2d", kIntegrate2dParameters, 3};

PyObject* integrate2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 5>(
        kIntegrate2dSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            ImageInput input = convert_argument("image", [&] { return extract_image_input(slots[0]); });
            std::uint64_t n_radial = convert_argument("n_radial", [&] { return to_count(slots[1]); });
            std::uint64_t n_azimuthal = convert_argument("n_azimuthal", [&] { return to_count(slots[2]); });
            bool errors = slots[3] != nullptr && convert_argument("errors", [&] { return to_flag(slots[3]); });
            std::optional<std::pair<double, double>> azimuthal_range;
            if (given(slots[4]))
                azimuthal_range = convert_argument("azimuthal_range", [&] { return to_float_pair(slots[4]); });
            // The bin counts and azimuthal range are checked before load_image, so bad values
            // never cause a file read.
            check_2d_counts(n_radial, n_azimuthal);
            if (azimuthal_range) check_azimuthal_range(*azimuthal_range);
            LoadedImage image;
            load_image(input, image);
            IntegratorState& state = *record.inner;
            const Frame* frame = input.path ? &image.frame : nullptr;
            IntegrationResult result = run_in_global_pool([&] {
                return integrate2d_result(state, frame, image.view, n_radial, n_azimuthal, errors, azimuthal_range);
            });
            return new_integration_result_object(std::move(result));
        });
}

// Each docstring opens with "name($self, ...)\n--\n\n", the CPython form that supplies the
// signature Python shows; the all-null entry ends the table.
PyMethodDef methods[] = {
    {"from_poni_dict", fastcall(from_poni_dict), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "from_poni_dict($cls, poni_dict, method=None, polarization_factor=None, n_ss=None, unit=None, "
     "radial_range=None)\n--\n\n"
     "Create an Integrator from a PONI dictionary.\n\n"
     "# Arguments\n"
     "* `poni_dict` - Dictionary with the keys pixel1, pixel2, distance, poni1, poni2, rot1, rot2, rot3 and\n"
     "  wavelength (metres and radians); a missing key reads as 0.0\n"
     "* `method`, `polarization_factor`, `n_ss`, `unit`, `radial_range` - As for the constructor\n\n"
     "# Example\n"
     "```python\n"
     "import kestoral\n"
     "ai = kestoral.Integrator.from_poni_dict({\"pixel1\": 1e-4, \"pixel2\": 1e-4, \"distance\": 0.1,\n"
     "                                        \"poni1\": 0.05, \"poni2\": 0.05, \"wavelength\": 1e-10})\n"
     "```\n"},
    {"integrate1d", fastcall(integrate1d), METH_FASTCALL | METH_KEYWORDS,
     "integrate1d($self, image, n_points, errors=False, *, azimuthal_std=False)\n--\n\n"
     "Perform 1D radial integration.\n\n"
     "# Arguments\n"
     "* `image` - Path of a TIFF file, or a 2D float64 C-contiguous NumPy array\n"
     "* `n_points` - Number of radial bins (at least 1)\n"
     "* `errors` - Also compute Poisson error estimates\n"
     "* `azimuthal_std` - Also compute the azimuthal spread of every bin\n\n"
     "# Returns\n"
     "* An IntegrationResult with radial bin centres and intensities\n\n"
     "# Example\n"
     "```python\n"
     "result = ai.integrate1d(\"frame.tif\", 1000, errors=True)\n"
     "```\n"},
    {"integrate2d", fastcall(integrate2d), METH_FASTCALL | METH_KEYWORDS,
     "integrate2d($self, image, n_radial, n_azimuthal, errors=False, azimuthal_range=None)\n--\n\n"
     "Perform 2D integration.\n\n"
     "# Arguments\n"
     "* `image` - Path of a TIFF file, or a 2D float64 C-contiguous NumPy array\n"
     "* `n_radial`, `n_azimuthal` - Numbers of radial and azimuthal bins\n"
     "* `errors` - Also compute Poisson error estimates\n"
     "* `azimuthal_range` - (first, step): the centre of azimuthal bin 0 and the bin width, radians\n\n"
     "# Returns\n"
     "* An IntegrationResult whose intensity is flat, index radial + n_radial * azimuthal\n"},
    {"set_method", fastcall(set_method), METH_FASTCALL | METH_KEYWORDS,
     "set_method($self, method, n_ss=None)\n--\n\n"
     "Set the integration method.\n\n"
     "# Arguments\n"
     "* `method` - \"histogram\", \"counting\", \"pixel_split\" or \"supersampled\" (or an alias)\n"
     "* `n_ss` - Supersampling factor of \"supersampled\" (default 5)\n"},
    {"set_polarization_factor", fastcall(set_polarization_factor), METH_FASTCALL | METH_KEYWORDS,
     "set_polarization_factor($self, polarization_factor)\n--\n\n"
     "Set the polarization correction factor.\n\n"
     "# Arguments\n"
     "* `polarization_factor` - The factor, or None for no polarization correction\n"},
    {"set_unit", fastcall(set_unit), METH_FASTCALL | METH_KEYWORDS,
     "set_unit($self, unit)\n--\n\n"
     "Set the radial unit for integration output.\n\n"
     "# Arguments\n"
     "* `unit` - \"2th_rad\", \"2th_deg\", \"q_A^-1\" or \"q_nm^-1\" (or an alias)\n"},
    {"set_mask", fastcall(set_mask), METH_FASTCALL | METH_KEYWORDS,
     "set_mask($self, mask)\n--\n\n"
     "Set the mask for the integrator.\n\n"
     "# Arguments\n"
     "* `mask` - Path of a TIFF mask, a 2D uint8 or bool array (non-zero excludes a pixel), or None\n"},
    {"clear_mask", clear_mask, METH_NOARGS, "clear_mask($self)\n--\n\nClear the mask from the integrator.\n"},
    {"get_unit", get_unit, METH_NOARGS, "get_unit($self)\n--\n\nGet the current radial unit as a string.\n"},
    {"batch1d", fastcall(integrator_batch1d), METH_FASTCALL | METH_KEYWORDS, kBatch1dDoc},
    {"batch1d_iter", fastcall(integrator_batch1d_iter), METH_FASTCALL | METH_KEYWORDS, kBatch1dIterDoc},
    {"batch2d", fastcall(integrator_batch2d), METH_FASTCALL | METH_KEYWORDS, kBatch2dDoc},
    {"batch2d_iter", fastcall(integrator_batch2d_iter), METH_FASTCALL | METH_KEYWORDS, kBatch2dIterDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Gives the constructor's signature in the same CPython form, with no further text after it.
constexpr const char* kDoc =
    "Integrator(poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)\n--\n\n";

}  // namespace

std::vector<PyType_Slot> IntegratorClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_methods, methods},
        {Py_tp_new, reinterpret_cast<void*>(integrator_new)},
    };
}

IntegratorRef extract_integrator_ref(PyObject* object) {
    PyObject* type = IntegratorType::type_object();
    // PyObject_TypeCheck accepts subclasses of Integrator as well.
    if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type)))
        throw type_conversion_error(object, "Integrator");
    auto& instance = IntegratorType::checked_self(object);
    // The SharedBorrow is taken on the instance's borrow flag and travels with the returned
    // reference.
    return IntegratorRef{PyRef::borrow(object), &instance, SharedBorrow(instance.borrow_flag)};
}

// Returns the type object through IntegratorType::type_object_fallible.
PyObject* integrator_type_object_fallible() { return IntegratorType::type_object_fallible(); }

}  // namespace kestoral::python
