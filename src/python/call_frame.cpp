/*
 * Matches the arguments of an interpreter call to parameter slots, converts argument values, and
 * reads sequence arguments under a memory bound. Internal faults are raised as a PanicException,
 * and borrow flags are kept on shared counters. extract_arguments_into places the positionals
 * first, then the keywords by name, and then checks the required parameters, so each slot ends up
 * either null or a borrowed argument. Conversions throw PyErr. FormAttempts folds the conversion
 * failures of several forms into one TypeError. A borrow flag counts shared borrows upward and
 * marks an exclusive one with -1.
 */
#include "python/call_frame.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace kestoral::python {

namespace {

constexpr const char* kPanicDoc =
    "\nThe exception raised when a call into kestoral ends in an internal fault.\n\n"
    "It derives from BaseException, so that ``except Exception`` does not catch it:\n"
    "an internal fault is a bug to report, not an error to handle.\n";

// ["a"] gives 'a'; ["a", "b"] gives 'a' and 'b'. With three or more names each separator starts
// with a comma: ["a", "b", "c"] gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) text += ",";
            text += (i + 1 == names.size()) ? " and " : " ";
        }
        text += "'" + names[i] + "'";
    }
    return text;
}

// A name that UTF-8 cannot hold (a lone surrogate) matches no parameter; it is
// shown escaped, so that the caller still learns which keyword was wrong.
std::string keyword_text(PyObject* name) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name, &size))
        return std::string(text, static_cast<std::size_t>(size));
    // The failed UTF-8 conversion left an exception set; it must be cleared before the escaping
    // encode runs.
    PyErr_Clear();
    PyRef escaped = checked(PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(escaped.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
}

void place_keyword(const ArgumentSpec& spec, PyObject** slots, PyObject* name, PyObject* value) {
    std::string key = keyword_text(name);
    // spec.size() marks "no parameter found". Keyword-only names are searched only when no
    // positional name matched. A keyword-only parameter's slot comes after all the positional
    // slots.
    std::size_t index = spec.size();
    for (std::size_t i = 0; i < spec.positional.size(); ++i) {
        if (key == spec.positional[i]) index = i;
    }
    if (index == spec.size()) {
        for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
            if (key == spec.keyword_only[i].name) index = spec.positional.size() + i;
        }
    }
    if (index == spec.size()) throw_type_error(spec.display_name() + " got an unexpected keyword argument '" + key + "'");
    // A slot already filled by a positional argument, or by an earlier keyword, makes a duplicate.
    if (slots[index] != nullptr) throw_type_error(spec.display_name() + " got multiple values for argument '" + key + "'");
    slots[index] = value;
}

void place_positional(const ArgumentSpec& spec, PyObject* const* args, std::size_t nargs, PyObject** slots) {
    const std::size_t n_positional = spec.positional.size();
    if (nargs > n_positional) {
        const char* verb = nargs == 1 ? "was" : "were";
        // When every positional is required the message gives one count ("takes 2 positional
        // arguments but 3 were given"); otherwise it gives a range ("takes from 1 to 2 ...").
        if (spec.required == n_positional) {
            throw_type_error(spec.display_name() + " takes " + std::to_string(n_positional) + " positional arguments but " +
                             std::to_string(nargs) + " " + verb + " given");
        }
        throw_type_error(spec.display_name() + " takes from " + std::to_string(spec.required) + " to " +
                         std::to_string(n_positional) + " positional arguments but " + std::to_string(nargs) + " " + verb +
                         " given");
    }
    for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
}

void check_required(const ArgumentSpec& spec, PyObject** slots) {
    std::vector<std::string> missing;
    // Only the first `required` positionals are checked; later ones may be omitted. Missing
    // keyword-only parameters are reported only after no positional is missing, because the first
    // throw ends the check.
    for (std::size_t i = 0; i < spec.required; ++i) {
        if (slots[i] == nullptr) missing.emplace_back(spec.positional[i]);
    }
    if (!missing.empty()) {
        throw_type_error(spec.display_name() + " missing " + std::to_string(missing.size()) + " required positional " +
                         (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
    }
    for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
        if (spec.keyword_only[i].required && slots[spec.positional.size() + i] == nullptr) {
            missing.emplace_back(spec.keyword_only[i].name);
        }
    }
    if (!missing.empty()) {
        throw_type_error(spec.display_name() + " missing " + std::to_string(missing.size()) + " required keyword " +
                         (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
    }
}

bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    // Failing to read the type's __module__ is cleared and counts as not a numpy bool. The type's
    // module must be exactly the str "numpy", and the last dotted part of its name must be "bool_"
    // or "bool".
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
    std::string_view name = type->tp_name;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    return name == "bool_" || name == "bool";
}

PyObject* sequence_abc() {
    static OnceCell<PyObject*> sequence;  // imported once, kept for the life of the process
    return sequence.get_or_make([] {
        PyRef module = checked(PyImport_ImportModule("collections.abc"));
        return checked(PyObject_GetAttrString(module.get(), "Sequence")).release();
    });
}

// The most items a list argument may hold: their references alone must fit in a
// quarter of the machine's memory, with room left for the items and their copies.
// A reported length beyond it is refused before any reading.
std::uint64_t max_sequence_items() {
    // Computed once per process. pages is divided before page_size is multiplied in, which keeps
    // the product from overflowing. Example: 4194304 pages of 4096 bytes with 8-byte pointers
    // gives 4194304 / 32 * 4096 = 536870912 items, whose references take 4 GiB, a quarter of 16
    // GiB. When sysconf fails, only the addressable bound applies.
    static const std::uint64_t limit = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        constexpr std::uint64_t addressable = PY_SSIZE_T_MAX / sizeof(PyObject*);
        if (pages <= 0 || page_size <= 0) return addressable;
        const std::uint64_t by_memory =
            static_cast<std::uint64_t>(pages) / (4 * sizeof(PyObject*)) * static_cast<std::uint64_t>(page_size);
        return std::min(by_memory, addressable);
    }();
    return limit;
}

}  // namespace

PyObject* panic_exception_type() {
    static OnceCell<PyObject*> type;  // created on first need, kept for the life of the process
    return type.get_or_make([] {
        PyObject* made = PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
        // The creation error is cleared, so that it does not stand in for the fault being raised.
        if (made == nullptr) PyErr_Clear();
        return made;  // null: tried again on the next fault
    });
}

void raise_internal_fault(std::string_view message) {
    // The fault is reported before anything else, so it is logged even when no exception can be
    // built. If decoding fails, the decoder's own error stays set and is what the caller sees.
    // Invalid UTF-8 bytes become replacement characters.
    report_internal_fault(message);
    PyObject* type = panic_exception_type();
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
        return;
    }
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

std::uint64_t current_thread_id() {
    static std::atomic<std::uint64_t> next{1};
    // Relaxed ordering is enough because only uniqueness matters. Ids start at 1, so no thread
    // ever gets 0.
    thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

detail::FrameDepth::FrameDepth() {
    long& depth = lock_depth();
    // A negative depth forbids entry: -1 means a __traverse__ is running, and any other negative
    // value is a general ban. The increment comes only after the check; if the constructor throws,
    // the destructor never runs, so nothing is decremented.
    if (depth < 0) {
        throw InternalFault(depth == -1
                                ? "Attaching a thread to the interpreter is prohibited while a __traverse__ implementation is running."
                                : "Attaching a thread to the interpreter is currently prohibited.");
    }
    ++depth;
}

detail::FrameDepth::~FrameDepth() { --lock_depth(); }

std::string ArgumentSpec::display_name() const {
    // Example: "Calibrant.fit()" for a method, "fit()" for a module function.
    if (class_name != nullptr) return std::string(class_name) + "." + name + "()";
    return std::string(name) + "()";
}

void extract_arguments_into(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** slots) {
    // Positionals are placed first, so that a keyword naming a slot they already filled is caught
    // as a duplicate.
    place_positional(spec, args, static_cast<std::size_t>(nargs), slots);
    if (kwnames != nullptr) {
        const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < n_keywords; ++i) {
            // In the vectorcall layout, the keyword values follow the positionals in args, and
            // kwnames holds their names in the same order.
            place_keyword(spec, slots, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
        }
    }
    check_required(spec, slots);
}

void extract_arguments_into(const ArgumentSpec& spec, PyObject* args_tuple, PyObject* kwargs_dict, PyObject** slots) {
    // With an empty tuple nargs is 0, so the pointer to the item array is never read through.
    place_positional(spec, &PyTuple_GET_ITEM(args_tuple, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args_tuple)), slots);
    if (kwargs_dict != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs_dict, &position, &key, &value)) place_keyword(spec, slots, key, value);
    }
    check_required(spec, slots);
}

PyErr argument_error(const char* name, const PyErr& error) {
    PyRef exception = error.into_exception();
    // When the error cannot become an exception object, it is returned as it was, without the
    // note.
    if (!exception) return error;
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
        PyRef result = PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
        // When add_note fails or is missing, that error is cleared and the exception goes on
        // without the note.
        if (!result) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr noted = PyErr::normalized(std::move(exception));
    // The mark that the error came from the caller's code is carried over to the noted error.
    if (error.is_from_caller_code()) return std::move(noted).from_caller_code();
    return noted;
}

bool is_beyond_conversion(const PyErr& error) {
    return !error.matches(PyExc_Exception) || error.matches(PyExc_MemoryError);
}

bool is_conversion_failure(const PyErr& error) { return !error.is_from_caller_code() && !is_beyond_conversion(error); }

void FormAttempts::keep(const char* form, const PyErr& error) {
    // Errors from the caller's code, and errors beyond conversion, are rethrown at once, so later
    // forms are never tried.
    if (!is_conversion_failure(error)) throw error;
    failures_.emplace_back(form, error);
}

// One line per form: its failure wrapped as "failed to extract field {enum}::{form}.0" and its cause.
void FormAttempts::raise() const {
    std::string text = std::string("failed to extract enum ") + enum_name_ + " ('" + forms_ + "')";
    for (const auto& [form, cause] : failures_) {
        // Each failure becomes a line "- variant F (F): TypeError: failed to extract field E::F.0,
        // caused by ". The cause's type name follows, then ": " and its message when its str can
        // be read.
        text += std::string("\n- variant ") + form + " (" + form + "): TypeError: failed to extract field " + enum_name_ +
                "::" + form + ".0, caused by ";
        PyRef exception = cause.into_exception();
        if (!exception) {
            // A cause that cannot become an exception object is shown as "<unknown error>".
            text += "<unknown error>";
            continue;
        }
        text += qualified_type_name(exception.get());
        if (const auto message = str_of(exception.get())) text += ": " + *message;
    }
    throw_type_error(std::move(text));
}

std::string to_text(PyObject* object) {
    // PyUnicode_Check also accepts str subclasses.
    if (!PyUnicode_Check(object)) throw type_conversion_error(object, "str");
    return utf8(object);
}

// Option names are matched after str.lower(value): the str type's own method, so
// that a subclass can neither redefine the names nor run code here.
std::string lowered_text(PyObject* object) {
    if (!PyUnicode_Check(object)) throw type_conversion_error(object, "str");
    PyRef lower = checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", object));
    return utf8(lower.get());
}

std::uint64_t to_count(PyObject* object) {
    PyRef index;
    // Non-exact ints go through __index__, so floats are refused with a TypeError while int
    // subclasses and bool pass. A negative value makes PyLong_AsUnsignedLongLong raise
    // OverflowError.
    if (!PyLong_CheckExact(object)) {
        index = checked(PyNumber_Index(object));
        object = index.get();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // -1 is also the valid value 2^64-1, so only a pending error marks failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_fetched();
    return value;
}

double to_float(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    // Anything other than an exact float converts through its __float__ or __index__. A result of
    // -1.0 is a failure only when an error is pending.
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw_fetched();
    return value;
}

bool to_flag(PyObject* object) {
    // Only True, False and numpy bools are accepted; the int 1 is refused.
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (is_numpy_bool(object)) {
        PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
        if (number == nullptr || number->nb_bool == nullptr) {
            throw_type_error("object of type '" + qualified_type_name(object) + "' does not define a '__bool__' conversion");
        }
        // nb_bool is called on the type directly rather than through the generic truth test. A
        // negative result means it raised.
        int truth = number->nb_bool(object);
        if (truth < 0) throw_fetched();
        return truth != 0;
    }
    throw type_conversion_error(object, "bool");
}

std::pair<PyObject*, PyObject*> to_pair_items(PyObject* object) {
    if (!PyTuple_Check(object)) throw type_conversion_error(object, "tuple");
    const Py_ssize_t size = PyTuple_GET_SIZE(object);
    // Tuple subclasses pass; a list is refused by the check above, whatever its length.
    if (size != 2) throw_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(size));
    return {PyTuple_GET_ITEM(object, 0), PyTuple_GET_ITEM(object, 1)};
}

std::pair<double, double> to_float_pair(PyObject* object) {
    const auto [first, second] = to_pair_items(object);
    const double a = to_float(first);
    const double b = to_float(second);
    return {a, b};
}

PyObject* to_dict(PyObject* object) {
    if (!PyDict_Check(object)) throw type_conversion_error(object, "dict");
    return object;
}

PyObject* to_list(PyObject* object) {
    if (!PyList_Check(object)) throw type_conversion_error(object, "list");
    return object;
}

SequenceReader::SequenceReader(PyObject* object) {
    // str is refused first because it passes the sequence check. Objects that lack the sequence
    // protocol but are registered with collections.abc.Sequence are still accepted.
    if (PyUnicode_Check(object)) throw_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(object)) {
        int is_sequence = PyObject_IsInstance(object, sequence_abc());
        if (is_sequence < 0) throw PyErr::fetch().from_caller_code();
        if (is_sequence == 0) throw type_conversion_error(object, "Sequence");
    }
    const Py_ssize_t length = PySequence_Size(object);
    if (length < 0) {
        // A TypeError: it has no length, and is read to its end.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErr::fetch().from_caller_code();
        PyErr_Clear();
    } else {
        length_ = static_cast<std::uint64_t>(length);
        // A reported length beyond the memory bound raises MemoryError before a single item is
        // read.
        if (*length_ > max_sequence_items()) throw too_large();
    }
    iterator_ = PyRef::steal(PyObject_GetIter(object));
    if (!iterator_) throw PyErr::fetch().from_caller_code();
}

PyRef SequenceReader::next() {
    // With a known length, reading stops at that count even when the iterator has more items: a
    // length of 3 with 5 items reads 3.
    if (length_ && read_ >= *length_) return {};
    // Without a length, an endless sequence ends here rather than in the OOM killer.
    if (read_ >= max_sequence_items()) throw too_large();
    PyObject* item = PyIter_Next(iterator_.get());
    // PyIter_Next returns null both at the end and on error; only a pending error tells the two
    // apart.
    if (item == nullptr) {
        if (PyErr_Occurred()) throw PyErr::fetch().from_caller_code();
        return {};
    }
    ++read_;
    return PyRef::steal(item);
}

std::size_t SequenceReader::reserve_hint() const {
    constexpr std::uint64_t kReserveBound = 4096;
    // Example: a reported length of 10 reserves 10 slots, while 1000000 reserves 4096. An unknown
    // length reserves nothing, so a length that lies costs at most 4096 slots.
    return static_cast<std::size_t>(std::min(length_.value_or(0), kReserveBound));
}

PyErr SequenceReader::too_large() const {
    // Example: "a sequence of 5000 items ..." when the length is known, or "more than 812 items"
    // counted from the reads so far.
    const std::string count = length_ ? std::to_string(*length_) : "more than " + std::to_string(read_);
    return PyErr::lazy(PyExc_MemoryError, "a sequence of " + count + " items does not fit in memory");
}

std::vector<PyRef> to_items(PyObject* object) {
    return to_vector(object, [](PyObject* item) { return PyRef::borrow(item); });
}

SharedBorrow::SharedBorrow(std::atomic<std::int64_t>& flag) : flag_(&flag) {
    std::int64_t current = flag.load(std::memory_order_relaxed);
    while (true) {
        // -1 marks an exclusive borrow. On failure, compare_exchange_weak reloads current, so an
        // exclusive borrow taken between the load and the exchange is seen on the next pass.
        if (current == -1) throw PyErr::lazy(PyExc_RuntimeError, "Already mutably borrowed");
        if (flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
}

ExclusiveBorrow::ExclusiveBorrow(std::atomic<std::int64_t>& flag) : flag_(&flag) {
    std::int64_t expected = 0;
    // This succeeds only at 0, meaning no shared and no exclusive borrow. The flag then becomes -1
    // until the destructor sets it back to 0.
    if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
        throw PyErr::lazy(PyExc_RuntimeError, "Already borrowed");
    }
}

}  // namespace kestoral::python
