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

// The converted form of `xs` or `ys`: the values in the caller's order,
// either owned or, for a contiguous native float64 buffer, read in place.
class PointVector {
public:
    PointVector() = default;
    PointVector(const PointVector&) = delete;
    PointVector& operator=(const PointVector&) = delete;
    ~PointVector() { release_view(); }

    std::span<const double> values() const noexcept { return values_; }
    std::size_t size() const noexcept { return values_.size(); }

    // Copies the values out of a viewed buffer, so later code of the caller's
    // (converting the next argument can run some) cannot change them.
    void detach();
    // Hands the values over as an owned vector.
    std::vector<double> take();

    // Filling, for to_float_vector: start empty, then either hold a viewed
    // buffer or fill the owned storage and use it.
    void reset() noexcept;
    void hold_view(const Py_buffer& view, std::span<const double> values) noexcept;
    std::vector<double>& storage() noexcept { return owned_; }
    void use_storage() noexcept { values_ = owned_; }

private:
    void release_view() noexcept;

    std::vector<double> owned_;
    Py_buffer view_{};
    bool has_view_ = false;
    std::span<const double> values_;
};

// Reads a sequence of real numbers into `out`, in iteration order. NumPy
// arrays, array.array and memoryview objects (exactly these types, not
// subclasses) of one dimension with a native float or integer format are read
// from their buffer, with the same values (bit for bit) that iterating their
// items would give. A vector that cannot be sized or grown is a MemoryError.
bool to_float_vector(PyObject* object, PointVector& out);

// True when to_float_vector reads the object from its buffer, running none of
// the caller's code; the reader applies the very same rule.
bool is_plain_buffer(PyObject* object);

// Drops the array types recognised so far without touching them, once their
// runtime has ended.
void forget_array_types() noexcept;

// Borrows the UTF-8 text of a str for as long as the str lives.
bool to_text(PyObject* object, std::string_view& out);

// Turns the pending conversion error for parameter `name` into the error to
// raise: exactly TypeError gains the "argument 'name': " prefix, anything else
// stays as it is.
void wrap_argument_error(const char* name);

// A new list of floats holding the values in order.
PyObject* to_float_list(std::span<const double> values);

}  // namespace quirvel::py
