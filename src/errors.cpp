/*
 * Builds the report for an internal failure and throws it as InternalFailure. fail writes one
 * message naming the thread, file, line and column to fd 2, then throws; fail_unwrapped and
 * fail_index only compose messages for fail, while resume_failure throws without any report.
 * write_stderr loops over partial writes.
 */
#include "errors.hpp"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quirvel {

namespace {

// Set to a non-empty value other than "0" to add a backtrace to every report.
constexpr const char* kBacktraceVariable = "QUIRVEL_BACKTRACE";
constexpr int kBacktraceDepth = 64;

// Shared by all threads: exchange lets only the first report without a backtrace carry the hint
// about the environment variable.
std::atomic<bool> g_failure_reported{false};

bool backtrace_requested() noexcept {
    const char* value = std::getenv(kBacktraceVariable);
    // Unset, empty or "0" all mean no backtrace, while "1" or "yes" turn it on.
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

void report(std::string_view message, const std::source_location& where) noexcept {
    try {
        std::string text = "quirvel: internal failure in thread ";
        text += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
        text += " at ";
        text += where.file_name();
        text += ':';
        text += std::to_string(where.line());
        text += ':';
        text += std::to_string(where.column());
        text += ":\n";
        text += message;
        text += '\n';
        const bool want_backtrace = backtrace_requested();
        if (!want_backtrace && !g_failure_reported.exchange(true)) {
            text += "note: run with the environment variable ";
            text += kBacktraceVariable;
            text += "=1 to include a backtrace in this report\n";
        }
        write_stderr(text);
        if (want_backtrace) {
            void* frames[kBacktraceDepth];
            // At most 64 frames are captured, and backtrace_symbols_fd writes their symbols
            // straight to fd 2, after the message text.
            const int depth = ::backtrace(frames, kBacktraceDepth);
            write_stderr("backtrace:\n");
            ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
        }
    } catch (...) {
        // The report is a courtesy; the failure itself still travels.
    }
}

}  // namespace

void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            // An interrupted write is retried and any other error drops the rest of the text; a
            // short write continues with what remains.
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Only quotes and backslashes gain a backslash: a"b becomes "a\"b", while newlines pass
        // through as they are.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void fail(std::string message, std::source_location where) {
    // The report goes out before the throw, so it reaches fd 2 even if a caller catches the
    // exception.
    report(message, where);
    throw InternalFailure(std::move(message), where);
}

void fail_unwrapped(std::string_view debug_rendering, std::source_location where) {
    std::string message = "a step that must succeed returned an error: ";
    message += debug_rendering;
    fail(std::move(message), where);
}

void fail_index(std::size_t len, std::size_t index, std::source_location where) {
    fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
             std::to_string(index),
         where);
}

void resume_failure(std::string message, std::source_location where) {
    throw InternalFailure(std::move(message), where);
}

}  // namespace quirvel
