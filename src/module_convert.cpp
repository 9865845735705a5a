#include "module_convert.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "errors.hpp"
#include "module_errors.hpp"
#include "module_ref.hpp"

namespace quirvel::py {

namespace {

// A reported length is only a hint for the first reservation. A lying
// __len__ (2**62, say) must not ask for absurd memory: beyond this many
// elements the vector grows as it is read.
constexpr Py_ssize_t kMaxReservedElements = Py_ssize_t{1} << 24;

std::string quoted_name_list(std::span<const char* const> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else {
                out += (i + 1 == names.size()) ? ", and " : ", ";
            }
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

void set_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

std::string str_of_exception(PyObject* error) {
    Ref text = Ref::steal(PyObject_Str(error));
    if (text) return utf8_lossy(text.get());
    PyErr_WriteUnraisable(error);
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(error)));
    if (!type_name || !PyUnicode_Check(type_name.get())) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return "<unprintable " + utf8_lossy(type_name.get()) + " object>";
}

bool read_item(PyObject* item, double& value) {
    if (PyFloat_CheckExact(item)) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    value = PyFloat_AsDouble(item);
    return !(value == -1.0 && PyErr_Occurred());
}

}  // namespace

bool parse_call_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, std::span<PyObject*> slots) {
    const std::string function = std::string(signature.function) + "()";
    const std::size_t n = signature.parameters.size();
    const std::size_t positional = static_cast<std::size_t>(nargs);
    for (PyObject*& slot : slots) slot = nullptr;

    if (positional > n) {
        std::string message = function + " takes ";
        if (signature.required == n) {
            message += std::to_string(n);
        } else {
            message += "from " + std::to_string(signature.required) + " to " + std::to_string(n);
        }
        message += " positional arguments but " + std::to_string(positional) +
                   (positional == 1 ? " was" : " were") + " given";
        set_type_error(message);
        return false;
    }
    for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];

    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
            std::size_t match = n;
            if (utf8 == nullptr) {
                PyErr_Clear();
            } else {
                const std::string_view name(utf8, static_cast<std::size_t>(size));
                for (std::size_t i = 0; i < n; ++i) {
                    if (name == signature.parameters[i]) match = i;
                }
            }
            if (match == n) {
                set_type_error(function + " got an unexpected keyword argument '" +
                               utf8_lossy(keyword) + "'");
                return false;
            }
            if (slots[match] != nullptr) {
                set_type_error(function + " got multiple values for argument '" +
                               signature.parameters[match] + "'");
                return false;
            }
            slots[match] = args[nargs + k];
        }
    }

    if (positional < signature.required) {
        std::vector<const char*> missing;
        for (std::size_t i = 0; i < signature.required; ++i) {
            if (slots[i] == nullptr) missing.push_back(signature.parameters[i]);
        }
        if (!missing.empty()) {
            set_type_error(function + " missing " + std::to_string(missing.size()) +
                           " required positional " +
                           (missing.size() == 1 ? "argument" : "arguments") + ": " +
                           quoted_name_list(missing));
            return false;
        }
    }
    return true;
}

bool to_float_vector(PyObject* object, std::vector<double>& out) {
    out.clear();
    if (PyUnicode_Check(object)) {
        set_type_error("cannot extract a `str` into a point vector `std::vector<double>`");
        return false;
    }
    if (!PySequence_Check(object)) {
        set_type_mismatch(object, "Sequence");
        return false;
    }

    const Py_ssize_t hint = PySequence_Size(object);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        try {
            out.reserve(static_cast<std::size_t>(std::min(hint, kMaxReservedElements)));
        } catch (const std::bad_alloc&) {
            // Only a hint: read on and let the vector grow.
        }
    }

    Ref iterator = Ref::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (true) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) return !PyErr_Occurred();
        double value = 0.0;
        if (!read_item(item.get(), value)) return false;
        out.push_back(value);
    }
}

bool to_text(PyObject* object, std::string_view& out) {
    if (!PyUnicode_Check(object)) {
        set_type_mismatch(object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return false;
    out = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

void wrap_argument_error(const char* name) {
    Ref error = fetch_error();
    if (Py_TYPE(error.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_error(std::move(error));
        return;
    }
    const std::string message = std::string("argument '") + name + "': " + str_of_exception(error.get());
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return;
    Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    if (!wrapped) return;
    // The new error keeps the original's cause, not the original itself.
    PyException_SetCause(wrapped.get(), PyException_GetCause(error.get()));
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

PyObject* to_float_list(std::span<const double> values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) {
        PyErr_Print();
        fail("Python API call failed");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* number = PyFloat_FromDouble(values[i]);
        if (number == nullptr) {
            PyErr_Print();
            fail("Python API call failed");
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
    }
    return list.release();
}

}  // namespace quirvel::py
