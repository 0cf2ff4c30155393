// The trace of one request: lines that say what the request met on its way,
// for the person who must find out why an application was told "no".
#pragma once

#include <cstdarg>

#include "unique_fd.h"

namespace vexlo {

// Where one request's lines go. With tracing off, fd is -1 and every trace
// call costs one test of it.
struct trace_sink {
    int fd = -1;
    // False only where no write can raise SIGPIPE: a regular file, a device.
    bool guard_sigpipe = true;
    int pid = 0;
    long long start_ns = 0;         // the request's entry, on the monotonic clock
    const char* program = "vexlo";  // the name that begins each line
};

// Reads VEXLO_TRACE at a request's entry: unset or empty, nothing; "1" or
// "stderr", standard error; an absolute path, that file, appended to and
// created owner-only, never through a link, and used only when it is a
// regular file of the effective user. Ignored in a setuid or setcap
// process. Any other value, or a file that cannot be opened, is no trace.
// `file` keeps an opened file until the request ends.
trace_sink open_trace(unique_fd& file) noexcept;

// One line "PROGRAM[PID] +MICROSECONDS " + the formatted event, written with a
// single write(2) so that the lines of concurrent requests never interleave.
// Formatted on the stack, nothing allocated; a line too long is cut, and a
// control character in it (C1 included) shows as '?'. A failed write is not
// noticed, and a pipe without a reader raises no SIGPIPE.
void trace_line(const trace_sink& sink, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
void trace_line_v(const trace_sink& sink, const char* format, std::va_list arguments) noexcept
    __attribute__((format(printf, 2, 0)));

// The monotonic clock in nanoseconds, as the trace counts from it.
long long monotonic_ns() noexcept;

}  // namespace vexlo
