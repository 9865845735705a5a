// PanicException and the handling of pending Python errors.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "module_ref.hpp"

namespace quirvel::py {

// The PanicException class (borrowed): taken on first need from the module
// quirvel_runtime, or made here like it when that cannot be imported, then
// held for the life of the runtime. A failure to make it is an internal
// failure.
PyObject* panic_exception_type();

// Drops the held class without touching it, once its runtime has ended: the
// next runtime takes a class of its own.
void forget_panic_exception_type() noexcept;

// Sets PanicException(message,) as the current exception. May raise an
// internal failure of its own; the entry's boundary trap deals with that.
void set_panic(std::string_view message);

// Takes the pending exception off the interpreter, normalised and with its
// traceback attached. A PanicException raised by the caller's own code is not
// an ordinary error: it is reported and resumed as an internal failure.
Ref fetch_error();

// Puts a fetched exception back as the pending one.
void restore_error(Ref error);

// UTF-8 of a str, characters that UTF-8 cannot carry (lone surrogates)
// replaced by U+FFFD. Never fails for a str.
std::string utf8_lossy(PyObject* text);

// The type's __qualname__, or "<failed to extract type name>".
std::string type_qualname(PyObject* object);

// Sets an exception of the given type whose message is the whole of `message`:
// texts taken from the caller's strings may hold NUL characters, which a C
// string would cut.
void set_error_text(PyObject* type, std::string_view message);

// Sets TypeError "'<qualname of object's type>' object cannot be converted to '<target>'".
void set_type_mismatch(PyObject* object, const char* target);

}  // namespace quirvel::py
