// Tests run the library's steps from its static build while a copy of the
// shared library is loaded from a temporary layout; companion files are
// then looked for beside that copy.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include "request_context.h"

namespace vexlo_test {

// A context whose library code is `code`; its trace goes to trace_fd when
// that is not -1.
inline vexlo::request_context context_at(const void* code, int trace_fd) {
    vexlo::request_context context;
    context.library_code = code;
    context.trace.fd = trace_fd;
    context.trace.pid = static_cast<int>(::getpid());
    return context;
}

// A context whose library code lies in the loaded copy `handle`.
inline vexlo::request_context context_of_copy(void* handle, int trace_fd = -1) {
    return context_at(handle ? ::dlsym(handle, "vexlo_cleanup") : nullptr, trace_fd);
}

// A context whose library code lies in the test program itself, where no
// libvexlo.so is mapped: only the executable's directory counts.
inline vexlo::request_context context_of_program(int trace_fd = -1) {
    return context_at(reinterpret_cast<const void*>(&context_at), trace_fd);
}

}  // namespace vexlo_test
