#include "module_convert.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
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

void set_type_error(std::string_view message) {
    set_error_text(PyExc_TypeError, message);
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

void PointVector::release_view() noexcept {
    if (has_view_) {
        PyBuffer_Release(&view_);
        has_view_ = false;
    }
}

void PointVector::reset() noexcept {
    release_view();
    owned_.clear();
    values_ = {};
}

void PointVector::hold_view(const Py_buffer& view, std::span<const double> values) noexcept {
    release_view();
    view_ = view;
    has_view_ = true;
    values_ = values;
}

void PointVector::detach() {
    if (!has_view_) return;
    owned_.assign(values_.begin(), values_.end());
    values_ = owned_;
    release_view();
}

std::vector<double> PointVector::take() {
    detach();
    values_ = {};
    return std::move(owned_);
}

namespace {

// What one element of a recognised buffer is, and how to widen it to a double
// exactly as the item's own __float__ (or int's conversion) would.
enum class ItemKind { None, Float64, Float32, Signed, Unsigned };

bool is_integer_size(Py_ssize_t size) noexcept {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

ItemKind item_kind(const Py_buffer& view) {
    const char* format = view.format != nullptr ? view.format : "B";
    // Only native byte order and alignment: no prefix, or '@'.
    if (format[0] == '@') ++format;
    if (format[0] == '\0' || format[1] != '\0') return ItemKind::None;
    switch (format[0]) {
        case 'd': return view.itemsize == 8 ? ItemKind::Float64 : ItemKind::None;
        case 'f': return view.itemsize == 4 ? ItemKind::Float32 : ItemKind::None;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            return is_integer_size(view.itemsize) ? ItemKind::Signed : ItemKind::None;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            return is_integer_size(view.itemsize) ? ItemKind::Unsigned : ItemKind::None;
        default: return ItemKind::None;
    }
}

template <typename T>
T load(const char* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);  // buffers need not be aligned
    return value;
}

double widen(ItemKind kind, Py_ssize_t size, const char* at) noexcept {
    switch (kind) {
        case ItemKind::Float64: return load<double>(at);
        case ItemKind::Float32: return static_cast<double>(load<float>(at));
        case ItemKind::Signed:
            switch (size) {
                case 1: return static_cast<double>(load<std::int8_t>(at));
                case 2: return static_cast<double>(load<std::int16_t>(at));
                case 4: return static_cast<double>(load<std::int32_t>(at));
                default: return static_cast<double>(load<std::int64_t>(at));
            }
        case ItemKind::Unsigned:
            switch (size) {
                case 1: return static_cast<double>(load<std::uint8_t>(at));
                case 2: return static_cast<double>(load<std::uint16_t>(at));
                case 4: return static_cast<double>(load<std::uint32_t>(at));
                default: return static_cast<double>(load<std::uint64_t>(at));
            }
        case ItemKind::None: break;
    }
    return 0.0;
}

// A type recognised by identity: the object that an already imported module
// holds under a name. Nothing is imported to find it (a program that never
// imported the module cannot pass one of its objects). Once found, the type is
// held for the life of the runtime, so the look-up is paid once.
struct LoadedType {
    const char* module_name;
    const char* type_name;
    PyObject* type = nullptr;  // a strong reference once found
};

// Written under the interpreter lock; dropped (not released) when a runtime
// follows a finalised one.
LoadedType g_array_types[] = {{"numpy", "ndarray"}, {"array", "array"}};

bool is_loaded_type(LoadedType& known, PyTypeObject* type) {
    if (known.type == nullptr) {
        Ref module = Ref::new_ref(PyDict_GetItemString(PyImport_GetModuleDict(), known.module_name));
        if (!module) return false;
        Ref found = Ref::steal(PyObject_GetAttrString(module.get(), known.type_name));
        if (!found || !PyType_Check(found.get())) {
            PyErr_Clear();
            return false;
        }
        known.type = found.release();
    }
    return known.type == reinterpret_cast<PyObject*>(type);
}

// Exactly numpy.ndarray or array.array, or a memoryview (which cannot be
// subclassed): exporters whose buffer holds the very values that iterating
// them yields, and that run none of the caller's code to hand it out. The
// types are compared by identity, not by name, which any class can copy;
// subclasses may iterate differently and are read item by item.
bool buffer_exporter(PyObject* object) {
    if (PyMemoryView_Check(object)) return true;
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_as_buffer == nullptr || type->tp_as_buffer->bf_getbuffer == nullptr) return false;
    for (LoadedType& known : g_array_types) {
        if (is_loaded_type(known, type)) return true;
    }
    return false;
}

// The one rule for reading an object from its buffer, shared by the reader
// and by the test of whether reading runs the caller's code: a recognised
// exporter whose view is one-dimensional with a native item kind. On true
// the view is held and the caller releases it.
bool accept_buffer(PyObject* object, Py_buffer& view, ItemKind& kind) {
    if (!buffer_exporter(object)) return false;
    if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();  // the iteration path meets the same trouble, if any
        return false;
    }
    kind = item_kind(view);
    if (view.ndim != 1 || kind == ItemKind::None) {
        PyBuffer_Release(&view);
        return false;
    }
    return true;
}

// Runs a step that sizes or grows a point vector. Any failure to do so is a
// MemoryError: std::bad_alloc, and std::length_error for a length beyond what
// a vector can address (a broadcast view of 2**62 elements has one).
template <class Grow>
bool sized(Grow&& grow) {
    try {
        grow();
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    PyErr_NoMemory();
    return false;
}

enum class BufferRead { NotAccepted, Read, Failed };

// Reads an accepted buffer into `out`. (C++ integer-to-double conversion
// rounds to nearest, ties to even, as Python's int-to-float conversion does,
// so int64 values above 2**53 agree.) A length that cannot be allocated is a
// MemoryError, as reading the items one by one would end.
BufferRead read_buffer(PyObject* object, PointVector& out) {
    Py_buffer view;
    ItemKind kind = ItemKind::None;
    if (!accept_buffer(object, view, kind)) return BufferRead::NotAccepted;
    const auto count = static_cast<std::size_t>(view.shape[0]);
    const Py_ssize_t stride = view.strides[0];
    const auto* base = static_cast<const char*>(view.buf);
    if (kind == ItemKind::Float64 && stride == sizeof(double) &&
        reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0) {
        // Read in place; the values stay valid while the buffer is held.
        out.hold_view(view, {reinterpret_cast<const double*>(base), count});
        return BufferRead::Read;
    }
    std::vector<double>& values = out.storage();
    if (!sized([&] { values.resize(count); })) {
        PyBuffer_Release(&view);
        return BufferRead::Failed;
    }
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = widen(kind, view.itemsize, base + static_cast<Py_ssize_t>(i) * stride);
    }
    out.use_storage();
    PyBuffer_Release(&view);
    return BufferRead::Read;
}

}  // namespace

void forget_array_types() noexcept {
    for (LoadedType& known : g_array_types) known.type = nullptr;
}

bool is_plain_buffer(PyObject* object) {
    Py_buffer view;
    ItemKind kind = ItemKind::None;
    if (!accept_buffer(object, view, kind)) return false;
    PyBuffer_Release(&view);
    return true;
}

bool to_float_vector(PyObject* object, PointVector& out) {
    out.reset();
    switch (read_buffer(object, out)) {
        case BufferRead::Read: return true;
        case BufferRead::Failed: return false;
        case BufferRead::NotAccepted: break;
    }

    std::vector<double>& values = out.storage();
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
            values.reserve(static_cast<std::size_t>(std::min(hint, kMaxReservedElements)));
        } catch (const std::bad_alloc&) {
            // Only a hint: read on and let the vector grow.
        }
    }

    Ref iterator = Ref::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (true) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) return false;
            out.use_storage();
            return true;
        }
        double value = 0.0;
        if (!read_item(item.get(), value)) return false;
        if (!sized([&] { values.push_back(value); })) return false;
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
