// The Calibrant class.
#include "python/calibration_args.h"
#include "python/py_calibration.h"
#include "python/py_class.h"
#include "python/py_integration_result.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

using calibration::Calibrant;

// Declares the Calibrant traits for PyClass; unsendable is false, so instances carry no owner
// thread and get no thread check.
struct CalibrantClass {
    using Record = Calibrant;
    static constexpr const char* name = "Calibrant";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};

using CalibrantType = PyClass<CalibrantClass>;

// Load failures surface in Python as OSError carrying the error's text, built lazily so that no
// exception object exists until it is raised.
[[noreturn]] void raise_load_error(const calibration::CalibrantLoadError& error) {
    throw PyErr::lazy(PyExc_OSError, error.text());
}

constexpr const char* kFromFileParameters[] = {"path"};
// Names the class, the method and its single parameter for extract_arguments, which fills one slot
// per listed parameter.
constexpr ArgumentSpec kFromFileSpec{"Calibrant", "from_file", kFromFileParameters, 1};

PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<1>(kFromFileSpec, args, nargs, kwnames);
        // convert_argument attributes a conversion failure to "path"; the text is taken before any
        // file is read.
        const std::string path = convert_argument("path", [&] { return to_text(slots[0]); });
        // Only CalibrantLoadError is translated here; any other exception goes on to
        // run_object_frame. raise_load_error never returns, so the lambda cannot fall off its end.
        try {
            return new_calibrant_object(calibration::load_calibrant_file(path));
        } catch (const calibration::CalibrantLoadError& error) {
            raise_load_error(error);
        }
    });
}

constexpr const char* kFromDSpacingsParameters[] = {"name", "d_spacings"};
constexpr ArgumentSpec kFromDSpacingsSpec{"Calibrant", "from_d_spacings", kFromDSpacingsParameters, 2};

PyObject* from_d_spacings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<2>(kFromDSpacingsSpec, args, nargs, kwnames);
        std::string name = convert_argument("name", [&] { return to_text(slots[0]); });
        // Each item is converted with to_float in order, and the first item that fails aborts the
        // whole list under the name "d_spacings".
        std::vector<double> values = convert_argument("d_spacings", [&] {
            std::vector<double> out;
            for (const PyRef& item : to_items(slots[1])) out.push_back(to_float(item.get()));
            return out;
        });
        // Name and values are moved into the record, and the new object is built from whatever
        // calibrant_from_d_spacings returns.
        return new_calibrant_object(calibration::calibrant_from_d_spacings(std::move(name), std::move(values)));
    });
}

// Reports one ring per stored d-spacing, with duplicates counted.
PyObject* n_rings(PyObject* self, PyObject*) {
    return CalibrantType::method<SharedBorrow>(
        self, [](Calibrant& c) { return checked(PyLong_FromUnsignedLongLong(c.d_spacings.size())); });
}

constexpr const char* kTwoThetaParameters[] = {"wavelength_m"};
constexpr ArgumentSpec kTwoThetaSpec{"Calibrant", "two_theta_rad", kTwoThetaParameters, 1};

PyObject* two_theta_rad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Arguments are matched before self is borrowed, so a call with bad arguments fails without
    // touching the record.
    return CalibrantType::method<SharedBorrow, 1>(kTwoThetaSpec, self, args, nargs, kwnames, [](Calibrant& c, auto& slots) {
        const double wavelength = convert_argument("wavelength_m", [&] { return to_float(slots[0]); });
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(c.d_spacings.size())));
        for (std::size_t i = 0; i < c.d_spacings.size(); ++i) {
            // An empty result from ring_two_theta becomes None at the same index, so the list
            // always has one entry per ring; for example, three spacings whose middle one is out
            // of range give [a, None, b].
            const auto angle = calibration::ring_two_theta(wavelength, c.d_spacings[i]);
            // Py_NewRef supplies the owned None reference that PyList_SET_ITEM steals, just as
            // release() does for a float.
            PyObject* item = angle ? checked(PyFloat_FromDouble(*angle)).release() : Py_NewRef(Py_None);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list;
    });
}

PyObject* get_name(PyObject* self, void*) {
    return CalibrantType::method<SharedBorrow>(self, [](Calibrant& c) { return new_str(c.name); });
}

PyObject* get_d_spacings(PyObject* self, void*) {
    return CalibrantType::method<SharedBorrow>(self, [](Calibrant& c) { return new_float_list(c.d_spacings); });
}

// The name between double quotes with debug escapes, such as "LaB\t6" or "\u{7f}".
std::string debug_quoted(const std::string& text) {
    // The text goes through a Python str so the loop walks code points rather than UTF-8 bytes.
    PyRef str = new_str(text);
    std::string out = "\"";
    const Py_ssize_t length = PyUnicode_GET_LENGTH(str.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(str.get(), i);
        // The six characters with short escapes are handled first, and continue skips the
        // printable test for them.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (Py_UNICODE_ISPRINTABLE(c)) {
            PyRef one = checked(PyUnicode_FromOrdinal(static_cast<int>(c)));
            out += utf8(one.get());
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out + "\"";
}

// For example, a calibrant named LaB6 with five spacings gives Calibrant(name="LaB6", n_rings=5).
PyObject* repr(PyObject* self) {
    return CalibrantType::method<SharedBorrow>(self, [](Calibrant& c) {
        return new_str("Calibrant(name=" + debug_quoted(c.name) + ", n_rings=" + std::to_string(c.d_spacings.size()) + ")");
    });
}

// from_file and from_d_spacings are static, so they are called on the class and ignore their first
// parameter.
PyMethodDef methods[] = {
    {"from_file", fastcall(from_file), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "from_file(path)\n--\n\n"
     "Load a calibrant from a `.D` file (one d-spacing in Å per line, `#` comments)."},
    {"from_d_spacings", fastcall(from_d_spacings), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "from_d_spacings(name, d_spacings)\n--\n\n"
     "Build from an explicit list of d-spacings (Å)."},
    {"n_rings", n_rings, METH_NOARGS, "n_rings($self)\n--\n\n"},
    {"two_theta_rad", fastcall(two_theta_rad), METH_FASTCALL | METH_KEYWORDS,
     "two_theta_rad($self, wavelength_m)\n--\n\n"
     "2θ (radians) for each ring at the given wavelength (meters). Rings\n"
     "outside the Bragg-physical range yield `None`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getters[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"d_spacings", get_d_spacings, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// With no Py_tp_new, Calibrant objects come only from the two static constructors or
// new_calibrant_object.
std::vector<PyType_Slot> CalibrantClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
}

PyRef new_calibrant_object(Calibrant record) { return CalibrantType::create(std::move(record)); }

// Used when another call takes a calibrant argument: any object that fails the type check is
// reported as an argument error under the name "calibrant".
CalibrantArg extract_calibrant_arg(PyObject* object) {
    PyObject* type = CalibrantType::type_object();
    if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) {
        throw argument_error("calibrant", type_conversion_error(object, "Calibrant"));
    }
    auto& instance = CalibrantType::object(object);
    // The returned value holds a strong reference to the object and a shared borrow of its record,
    // so the record pointer stays valid while the value lives.
    PyRef owner = PyRef::borrow(object);
    SharedBorrow borrow(instance.borrow_flag);
    return CalibrantArg{std::move(owner), std::move(borrow), &instance.record()};
}

PyObject* calibrant_type_object_fallible() { return CalibrantType::type_object_fallible(); }

}  // namespace kestoral::python
