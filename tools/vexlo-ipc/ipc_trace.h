// vexlo-ipc's own lines in the trace the library writes, in the same form:
// "vexlo-ipc[PID] +MICROSECONDS " and the event, counted from the start.
#pragma once

#include "unique_fd.h"

namespace vexlo_ipc {

struct ipc_trace {
    int fd = -1;  // -1: no trace, and every line costs one test of it
    int pid = 0;
    long long start_ns = 0;
    vexlo::unique_fd file;
};

long long monotonic_ns() noexcept;

// Reads VEXLO_TRACE as the library does: unset or empty, nothing; "1" or
// "stderr", standard error; an absolute path, that file, appended to and
// created owner-only, never through a link, and used only when it is a
// regular file of the effective user. Ignored in secure mode; any other
// value is no trace.
void open_ipc_trace(ipc_trace& trace, long long start_ns) noexcept;

// One line, written with a single write(2). A control character in it
// (C0, DEL, or C1 in UTF-8 or as a lone byte) shows as '?'.
void trace_line(const ipc_trace& trace, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// The same for `text` as it is, built without formatting or allocation, so
// that it may be called where little is safe.
void trace_text(const ipc_trace& trace, const char* text) noexcept;

}  // namespace vexlo_ipc
