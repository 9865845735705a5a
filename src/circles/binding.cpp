// The extension quirvel.circles._core: multi-phase initialisation, the
// method table, and the buffer readers every entry uses.
#include "binding.hpp"

#include <cstring>

namespace quirvel::circles::binding {

bool has_items(const Py_buffer& view, char code, Py_ssize_t itemsize) noexcept {
    if (view.itemsize != itemsize || view.format == nullptr) return false;
    const char* format = view.format;
    // Native byte order and alignment only: '@' or '=' (the same on every
    // platform we build for), or no prefix.
    if (*format == '@' || *format == '=') ++format;
    if (format[0] != code || format[1] != '\0') return false;
    if (reinterpret_cast<std::uintptr_t>(view.buf) % static_cast<std::uintptr_t>(itemsize) != 0) return false;
    for (int d = 0; d < view.ndim; ++d) {
        if (view.strides[d] % itemsize != 0) return false;
    }
    return true;
}

bool read_points(PyObject* obj, Buffer& holder, Points& points) noexcept {
    if (!holder.acquire(obj, false)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 2 || view.shape[1] != 2 || !has_items(view, 'd', sizeof(double))) {
        set_internal_error("points must arrive as an (n, 2) float64 buffer");
        return false;
    }
    const auto* base = static_cast<const double*>(view.buf);
    const Py_ssize_t row = view.strides[0] / static_cast<Py_ssize_t>(sizeof(double));
    const Py_ssize_t col = view.strides[1] / static_cast<Py_ssize_t>(sizeof(double));
    points.x = base;
    points.y = base + col;
    points.n = view.shape[0];
    points.stride = row;
    return true;
}

bool read_doubles(PyObject* obj, Buffer& holder, Py_ssize_t n, const double** out) noexcept {
    *out = nullptr;
    if (obj == Py_None) return true;
    if (!holder.acquire(obj, false)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 1 || view.shape[0] != n || !has_items(view, 'd', sizeof(double)) ||
        (n > 1 && view.strides[0] != static_cast<Py_ssize_t>(sizeof(double)))) {
        set_internal_error("a contiguous float64 vector of the points' length was expected");
        return false;
    }
    *out = static_cast<const double*>(view.buf);
    return true;
}

bool read_bytes_out(PyObject* obj, Buffer& holder, Py_ssize_t n, std::uint8_t** out) noexcept {
    *out = nullptr;
    if (obj == Py_None) return true;
    if (!holder.acquire(obj, true)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 1 || view.shape[0] != n || view.itemsize != 1 ||
        (n > 1 && view.strides[0] != 1)) {
        set_internal_error("a contiguous writable byte vector of the points' length was expected");
        return false;
    }
    *out = static_cast<std::uint8_t*>(view.buf);
    return true;
}

void set_internal_error(const char* what) noexcept {
    PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: %s", what);
}

namespace {

PyMethodDef methods[] = {
    {"first_nonfinite", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_first_nonfinite)),
     METH_FASTCALL, "first_nonfinite(points, /) -> int: the first row with NaN or infinity, or -1."},
    {"group_labels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_group_labels)),
     METH_FASTCALL, "group_labels(labels, order, /) -> bytes: rows sorted by label, and the groups' offsets."},
    {"fit_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_many)),
     METH_FASTCALL, "fit_many(points, offsets, order, weights, options, robust, nan_policy, threads, outputs, /)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    // No state of our own lives outside the module's calls.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quirvel.circles._core",
    "The native core of quirvel.circles; use the functions of quirvel.circles.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quirvel::circles::binding

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    return PyModuleDef_Init(&quirvel::circles::binding::module_def);
}
