// The module `quirvel`: initialisation, registration and the per-call entry.
#include <Python.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "circle_fit.hpp"
#include "errors.hpp"
#include "lapack.hpp"
#include "module_convert.hpp"
#include "module_errors.hpp"
#include "module_ref.hpp"

namespace quirvel::py {

namespace {

// ---- The per-call entry -------------------------------------------------

// Sets PanicException for an internal failure. If that conversion fails in
// turn, nothing sound is left to hand to the interpreter: end the process.
void raise_panic(std::string_view message) noexcept {
    try {
        set_panic(message);
    } catch (...) {
        write_stderr("uncaught panic at ffi boundary\n");
        std::abort();
    }
}

using Body = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// Runs a body and turns its outcome into what the interpreter expects: its
// result, its Python error as it stands, or PanicException for an internal
// failure. No C++ exception leaves this function.
PyObject* call_entry(Body body, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    try {
        PyObject* result = body(self, args, nargs, kwnames);
        assert((result == nullptr) == (PyErr_Occurred() != nullptr));
        return result;
    } catch (const InternalFailure& failure) {
        raise_panic(failure.message());
    } catch (const Interrupted&) {
        // The exception that the signal handler raised is pending.
        assert(PyErr_Occurred() != nullptr);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_panic(error.what());
    } catch (...) {
        raise_panic({});
    }
    return nullptr;
}

// ---- The function bodies ------------------------------------------------

constexpr std::array<const char*, 2> kPointParameters{"xs", "ys"};
constexpr std::array<const char*, 3> kLsqParameters{"xs", "ys", "method"};
constexpr const char* kDefaultMethod = "lbfgs";

const Signature kTaubinSignature{"taubin_svd", kPointParameters, 2};
const Signature kGeometricalSignature{"fit_geometrical", kPointParameters, 2};
const Signature kLsqSignature{"fit_lsq", kLsqParameters, 2};

// xs, then ys; the first failure ends the conversion.
bool convert_points(std::span<PyObject* const> slots, PointVector& xs, PointVector& ys) {
    if (!to_float_vector(slots[0], xs)) {
        wrap_argument_error("xs");
        return false;
    }
    // Reading ys item by item can run the caller's code, which could change
    // a buffer that xs is read from in place: copy xs out of it first.
    if (!is_plain_buffer(slots[1])) xs.detach();
    if (!to_float_vector(slots[1], ys)) {
        wrap_argument_error("ys");
        return false;
    }
    return true;
}

using PointFit = Point (*)(std::span<const double> xs, std::span<const double> ys);

// The body of a function of the points alone: taubin_svd and fit_geometrical.
template <const Signature& signature, PointFit fit>
PyObject* points_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 2> slots{};
    if (!parse_call_arguments(signature, args, nargs, kwnames, slots)) return nullptr;
    PointVector xs;
    PointVector ys;
    if (!convert_points(slots, xs, ys)) return nullptr;
    return to_float_list(fit(xs.values(), ys.values()));
}

// Runs the Python handlers of signals that arrived since the last look (Ctrl-C
// among them); true when one raised, its exception then pending. The
// optimisers ask between iterations, so a long fit can be interrupted.
bool signal_handler_raised() { return PyErr_CheckSignals() < 0; }

PyObject* fit_lsq_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 3> slots{};
    if (!parse_call_arguments(kLsqSignature, args, nargs, kwnames, slots)) return nullptr;
    PointVector xs;
    PointVector ys;
    if (!convert_points(slots, xs, ys)) return nullptr;
    std::string_view method = kDefaultMethod;
    if (slots[2] != nullptr && slots[2] != Py_None && !to_text(slots[2], method)) {
        wrap_argument_error("method");
        return nullptr;
    }
    return to_float_list(fit_lsq(xs.take(), ys.take(), method, signal_handler_raised));
}

template <Body body>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_entry(body, self, args, nargs, kwnames);
}

// ---- The function table -------------------------------------------------

// Each doc text carries the signature line the interpreter turns into
// __text_signature__; it lives as long as the process.
PyMethodDef g_functions[] = {
    {"taubin_svd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<points_body<kTaubinSignature, taubin_svd>>)),
     METH_FASTCALL | METH_KEYWORDS, "taubin_svd(xs, ys)\n--\n\n"},
    {"fit_geometrical",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<points_body<kGeometricalSignature, fit_geometrical>>)),
     METH_FASTCALL | METH_KEYWORDS,
     "fit_geometrical(xs, ys)\n--\n\nFinds the probable center by taking the average of the points"},
    {"fit_lsq", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<fit_lsq_body>)),
     METH_FASTCALL | METH_KEYWORDS,
     "fit_lsq(xs, ys, method=\"lbfgs\")\n--\n\nFits the cirlce using a Least-Squares methods. "
     "Currently, only Nelder-Mead and L-BFGS are supported."},
};
static_assert((METH_FASTCALL | METH_KEYWORDS) == 0x82);

// ---- Initialisation -----------------------------------------------------

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "quirvel",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: added by the registration, after the module exists
    nullptr,    // m_slots: single-phase initialisation
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

constexpr int kModuleApiVersion = 1013;
static_assert(kModuleApiVersion == PYTHON_API_VERSION);

// The first interpreter to get past the identifier step owns the module;
// -1 until then, and again in a runtime that follows a finalised one.
std::atomic<std::int64_t> g_interpreter{-1};
// The module made by the first successful initialisation; filled once per
// runtime.
PyObject* g_module = nullptr;

// The recorded interpreter, the cached module, the PanicException class and
// the recognised array types belong to one runtime. An embedding program may
// finalise it and initialise another in the same process, which then imports
// quirvel again: it must get a module of its own, not the dead one (whose
// attributes finalisation set to None).
//
// Whether the running runtime will tell us that it finalised.
bool g_finalisation_watched = false;
// Set by that notice, after the runtime's objects are gone.
bool g_runtime_finalised = false;

void note_runtime_finalised() noexcept { g_runtime_finalised = true; }

// Py_AtExit fails only when its small table is full; the module then still
// serves this runtime, and only a later runtime of the same process would
// find the stale state.
void watch_finalisation() noexcept {
    if (!g_finalisation_watched) g_finalisation_watched = Py_AtExit(note_runtime_finalised) == 0;
}

// At the first initialisation in a new runtime, drops what the finalised one
// left. Its objects are not touched (they died with it) but dropped only now:
// until another runtime needs the slots they stay referenced, so that at the
// end of the process they do not read as lost memory.
void forget_finalised_runtime() noexcept {
    if (!g_runtime_finalised) return;
    g_module = nullptr;
    g_interpreter.store(-1);
    forget_panic_exception_type();
    forget_array_types();
    g_runtime_finalised = false;
    g_finalisation_watched = false;
}

bool fetch_or_system_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return false;
}

bool register_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function = Ref::steal(PyCFunction_NewEx(definition, module, module_name.get()));
    if (!function) return fetch_or_system_error();

    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        set_type_mismatch(name.get(), "str");
        return false;
    }

    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) {
        set_type_mismatch(all.get(), "list");
        return false;
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        PyErr_Clear();
        fail("could not append __name__ to __all__");
    }
    return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

PyObject* initialise() {
    forget_finalised_runtime();
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) {
        fetch_or_system_error();
        return nullptr;
    }
    std::int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quirvel does not yet support sub-interpreters: it can be imported only in "
                        "the interpreter that imported it first");
        return nullptr;
    }
    watch_finalisation();
    if (g_module != nullptr) return Py_NewRef(g_module);

    Ref module = Ref::steal(PyModule_Create2(&g_definition, kModuleApiVersion));
    if (!module) {
        fetch_or_system_error();
        return nullptr;
    }
    for (PyMethodDef& definition : g_functions) {
        if (!register_function(module.get(), &definition)) return nullptr;
    }
    // The n x 3 decomposition gains nothing from a second thread, and waking
    // one costs several times the work when the machine is busy.
    QUIRVEL_OPENBLAS(set_num_threads)(1);
    if (g_module == nullptr) g_module = module.release();
    return Py_NewRef(g_module);
}

}  // namespace

}  // namespace quirvel::py

PyMODINIT_FUNC PyInit_quirvel() noexcept {
    try {
        return quirvel::py::initialise();
    } catch (const quirvel::InternalFailure& failure) {
        quirvel::py::raise_panic(failure.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        quirvel::py::raise_panic({});
    }
    return nullptr;
}
