// Internal failures and the least-squares error record.
//
// An internal failure is a broken invariant or a failed internal step, as
// opposed to an ordinary Python error. It is reported on file descriptor 2 at
// the moment it is raised and then travels as a C++ exception to the module
// entry, which turns it into PanicException. This header is free of Python.h
// so that the numerical core can be built and tested on its own.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quirvel {

class InternalFailure final : public std::exception {
public:
    InternalFailure(std::string message, std::source_location where)
        : message_(std::move(message)), where_(where) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// A run ended early at the caller's request. Not a failure: nothing is
// reported, and the caller holds the reason (for the module, the exception
// that a signal handler raised).
class Interrupted final : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted at the caller's request"; }
};

// Writes the failure report to fd 2 and throws InternalFailure. The location
// defaults to the caller's, so a failure names the file that raised it.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// A step that had to succeed returned an error: fails with the fixed lead-in
// followed by the error's debug rendering.
[[noreturn]] void fail_unwrapped(std::string_view debug_rendering,
                                 std::source_location where = std::source_location::current());

// Raises the index failure "index out of bounds: the len is L but the index is I".
[[noreturn]] void fail_index(std::size_t len, std::size_t index,
                             std::source_location where = std::source_location::current());

// Resumes a failure that arrived from Python code: no report is written here,
// the caller has already printed what it had.
[[noreturn]] void resume_failure(std::string message,
                                 std::source_location where = std::source_location::current());

// Writes text to fd 2 as it stands, with no line end added and bypassing
// Python's sys.stderr, so redirecting that object does not capture it.
void write_stderr(std::string_view text) noexcept;

// Renders text as a quoted debug string: "..." with quotes and backslashes escaped.
std::string debug_quoted(std::string_view text);

// An error reported by one of our optimisers.
struct OptimError {
    std::string text;
    std::string debug() const { return "OptimError(" + debug_quoted(text) + ")"; }
};

// The library's own error: a record with one field, the optimiser's error.
struct LSQError {
    OptimError inner;
    std::string debug() const { return "LSQError(" + inner.debug() + ")"; }
};

}  // namespace quirvel
