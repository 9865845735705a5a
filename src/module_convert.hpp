// Argument matching and conversion, and the conversion of results.
//
// Converters return false with a Python exception pending; the body then
// returns null and the entry raises it. Internal failures (a PanicException
// resumed from the caller's code, a failed list creation) are thrown.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>
#include <vector>

namespace quirvel::py {

// One function's parameters, in order; the first `required` are required.
struct Signature {
    const char* function;
    std::span<const char* const> parameters;
    std::size_t required;
};

// Fills one borrowed slot per parameter (null when not passed). On a bad call
// sets the TypeError of the interpreter's own wording and returns false.
bool parse_call_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, std::span<PyObject*> slots);

// Reads a sequence of real numbers into `out`, in iteration order.
bool to_float_vector(PyObject* object, std::vector<double>& out);

// Borrows the UTF-8 text of a str for as long as the str lives.
bool to_text(PyObject* object, std::string_view& out);

// Turns the pending conversion error for parameter `name` into the error to
// raise: exactly TypeError gains the "argument 'name': " prefix, anything else
// stays as it is.
void wrap_argument_error(const char* name);

// A new list of floats holding the values in order.
PyObject* to_float_list(std::span<const double> values);

}  // namespace quirvel::py
