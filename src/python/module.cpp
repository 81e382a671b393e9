// Module start-up: the module definition and the registration of functions and classes.
#include "python/call_frame.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

// Creates __all__ as an empty list when the module lacks it. Any lookup error other than
// AttributeError propagates, and a non-list __all__ is refused. The name is added to __all__
// before the attribute is set.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute is tolerated; any other failure keeps its Python error.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_fetched();
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_fetched();
    } else if (!PyList_Check(all.get())) {
        throw type_conversion_error(all.get(), "list");
    }
    if (PyList_Append(all.get(), name) < 0) {
        // The Python error from the append is cleared and replaced by InternalFault.
        PyErr_Clear();
        throw InternalFault("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, name, value) < 0) throw_fetched();
}

void add_module_function(PyObject* module, PyMethodDef* record) {
    PyRef module_name = checked(PyObject_GetAttrString(module, "__name__"));
    // The module is bound as the function's self, and the module's __name__ becomes the function's
    // module name.
    PyRef function = checked(PyCMethod_New(record, module, module_name.get(), nullptr));
    PyRef name = checked(PyObject_GetAttrString(function.get(), "__name__"));
    // The name must be a str because it becomes both an __all__ entry and the attribute name.
    if (!PyUnicode_Check(name.get())) throw type_conversion_error(name.get(), "str");
    add_to_module(module, name.get(), function.get());
}

void add_class(PyObject* module, const char* name, PyObject* (*type_object)()) {
    PyObject* type = type_object();
    // The class is listed under the given text rather than the type's own __name__.
    PyRef text = checked(PyUnicode_FromString(name));
    add_to_module(module, text.get(), type);
}

// -1 is the exec slot's error return; run_frame is given it for a body that throws.
int init_module(PyObject* module) {
    return run_frame<int>(-1, [&] {
        if (module == nullptr) throw_fetched();
        if (!PyModule_Check(module)) throw type_conversion_error(module, "module");
        // Functions, then classes, are added in this order, and __all__ lists them in the same
        // order.
        add_module_function(module, &rayon_num_threads_def);
        add_module_function(module, &set_rayon_threads_def);
        add_module_function(module, &refine_def);
        add_module_function(module, &find_peaks_massif_def);
        add_module_function(module, &ransac_ellipses_def);
        add_module_function(module, &identify_rings_def);
        add_module_function(module, &find_peaks_image_def);
        add_module_function(module, &auto_calibrate_def);
        add_module_function(module, &estimate_ring_center_def);
        add_class(module, "Integrator", integrator_type_object_fallible);
        add_class(module, "MultiIntegrator", multi_integrator_type_object_fallible);
        add_class(module, "IntegrationResult", integration_result_type_object_fallible);
        add_class(module, "BatchResult", batch_result_type_object_fallible);
        add_class(module, "BatchIterator", batch_iterator_type_object_fallible);
        add_class(module, "Calibrant", calibrant_type_object_fallible);
        add_class(module, "CalibrationPoints", calibration_points_type_object_fallible);
        add_class(module, "CalibrationResult", calibration_result_type_object_fallible);
        add_class(module, "EllipseFit", ellipse_fit_type_object_fallible);
        add_class(module, "RansacEllipseResult", ransac_ellipse_result_type_object_fallible);
        add_class(module, "RingIdResult", ring_id_result_type_object_fallible);
        add_class(module, "AutoCalibrateResult", auto_calibrate_result_type_object_fallible);
        return 0;
    });
}

// Py_MOD_GIL_NOT_USED declares that the module may run without the GIL on free-threaded builds.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Multi-phase initialisation with an m_size of 0, so the module keeps no per-module state.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "kestoral", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kestoral::python

// PyModuleDef_Init only returns the definition; the registrations run later, when the interpreter
// calls init_module through the exec slot.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kestoral() {
    return PyModuleDef_Init(&kestoral::python::module_definition);
}
