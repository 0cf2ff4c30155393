// vexlo-ipc's own lines in the trace the library writes, in the same form:
// "vexlo-ipc[PID] +MICROSECONDS " and the event, counted from the start.
#pragma once

#include "trace.h"
#include "unique_fd.h"

namespace vexlo_ipc {

using vexlo::monotonic_ns;

struct ipc_trace {
    vexlo::trace_sink sink;  // sink.fd -1: no trace, every line one test of it
    vexlo::unique_fd file;
};

// Reads VEXLO_TRACE as the library does (the same rules for a trace file,
// ignored in secure mode), counting from start_ns.
void open_ipc_trace(ipc_trace& trace, long long start_ns) noexcept;

// One line, written with a single write(2). A control character in it
// (C0, DEL, or C1 in UTF-8 or as a lone byte) shows as '?'.
void trace_line(const ipc_trace& trace, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// The same for `text` as it is, built without formatting or allocation and
// with system calls that leave errno alone (raw_calls.h), so that the
// deadline's watcher may call it.
void trace_text(const ipc_trace& trace, const char* text) noexcept;

}  // namespace vexlo_ipc
