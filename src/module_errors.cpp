#include "module_errors.hpp"

#include "errors.hpp"

namespace quirvel::py {

namespace {

// The pending exception as one normalised object with its traceback attached.
Ref take_pending_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

// Where the class lives: a small Python module of ours, so that callers can
// catch the class by name and pickle can find it. quirvel itself does not hold
// it.
constexpr const char* kRuntimeModule = "quirvel_runtime";
constexpr const char* kPanicName = "PanicException";
// The same class, made here when that module cannot be imported.
constexpr const char* kPanicQualifiedName = "quirvel_runtime.PanicException";

constexpr const char* kPanicDoc =
    "\n"
    "The exception raised when the native code of a module, called from Python, fails.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

constexpr std::string_view kFailureWithoutText = "the native code of quirvel failed";

// Written once per runtime, under the interpreter lock; dropped (never
// released) when a runtime follows a finalised one.
PyObject* g_panic_type = nullptr;

// The class from quirvel_runtime, or null (no error pending) when the module
// cannot be imported or holds no exception class of that name.
PyObject* import_panic_type() {
    Ref module = Ref::steal(PyImport_ImportModule(kRuntimeModule));
    Ref type = module ? Ref::steal(PyObject_GetAttrString(module.get(), kPanicName)) : Ref();
    if (!type || !PyExceptionClass_Check(type.get())) {
        PyErr_Clear();
        return nullptr;
    }
    return type.release();
}

}  // namespace

PyObject* panic_exception_type() {
    if (g_panic_type == nullptr) {
        // The import runs Python code, which must not meet a pending error;
        // whatever is pending stays so.
        Ref pending = PyErr_Occurred() ? take_pending_exception() : Ref();
        PyObject* found = import_panic_type();
        if (found == nullptr) {
            found = PyErr_NewExceptionWithDoc(kPanicQualifiedName, kPanicDoc, PyExc_BaseException,
                                              nullptr);
        }
        if (found == nullptr) PyErr_Clear();
        if (pending) restore_error(std::move(pending));
        if (found == nullptr) fail("Failed to initialize new exception type.");
        g_panic_type = found;
    }
    return g_panic_type;
}

void forget_panic_exception_type() noexcept { g_panic_type = nullptr; }

void set_panic(std::string_view message) {
    if (message.empty()) message = kFailureWithoutText;
    PyObject* type = panic_exception_type();
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(),
                                               static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;  // MemoryError is pending instead; still an exception, not a crash
    Ref args = Ref::steal(PyTuple_Pack(1, text.get()));
    if (!args) return;
    PyErr_SetObject(type, args.get());
}

Ref fetch_error() {
    Ref error = take_pending_exception();
    if (reinterpret_cast<PyObject*>(Py_TYPE(error.get())) == panic_exception_type()) {
        write_stderr("quirvel: resuming a failure after fetching a PanicException from Python\n");
        write_stderr("Python stack trace below:\n");
        Ref text = Ref::steal(PyObject_Str(error.get()));
        std::string message;
        if (text) {
            message = utf8_lossy(text.get());
        } else {
            PyErr_Clear();
            message = "Unwrapped panic from Python code";
        }
        restore_error(std::move(error));
        PyErr_PrintEx(0);
        resume_failure(std::move(message));
    }
    return error;
}

void restore_error(Ref error) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release());
#else
    PyObject* value = error.release();
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

std::string utf8_lossy(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    // Only lone surrogates make the strict encoding fail: encode by hand.
    std::string out;
    const Py_ssize_t length = PyUnicode_GetLength(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string type_qualname(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return utf8_lossy(name.get());
}

void set_error_text(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(),
                                               static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;  // MemoryError is pending instead
    PyErr_SetObject(type, text.get());
}

void set_type_mismatch(PyObject* object, const char* target) {
    set_error_text(PyExc_TypeError,
                   "'" + type_qualname(object) + "' object cannot be converted to '" + target + "'");
}

}  // namespace quirvel::py
