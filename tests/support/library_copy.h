// Tests run the library's steps from its static build while a copy of the
// shared library is loaded from a temporary layout; companion files are
// then looked for beside that copy.
#pragma once

#include <dlfcn.h>

#include "request_context.h"

namespace vexlo_test {

// A context whose library code lies in the loaded copy `handle`.
inline vexlo::request_context context_of_copy(void* handle) {
    return {handle ? ::dlsym(handle, "vexlo_cleanup") : nullptr};
}

// A context whose library code lies in the test program itself, where no
// libvexlo.so is mapped: only the executable's directory counts.
inline vexlo::request_context context_of_program() {
    return {reinterpret_cast<const void*>(&context_of_program)};
}

}  // namespace vexlo_test
