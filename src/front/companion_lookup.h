// Finding a file installed beside the library, or beside the executable.
#pragma once

#include <sys/types.h>

#include "heap.h"
#include "request_context.h"

namespace vexlo {

struct companion_file {
    // The file to use when found; otherwise the path to report. Null only
    // when memory ran out for the last resort, a copy of the bare name.
    heap_chars path;
    bool found = false;
};

// Null when path qualifies as a companion file for `mask`; otherwise why it
// does not ("no such file", "not a regular file", ...), in the trace's words.
const char* companion_disqualification(const char* path, mode_t mask) noexcept;

// Looks for `name` first in the directory of the file mapped at the
// context's library code (an address inside the library's own code), then in
// the executable's directory. A file qualifies when stat (following links)
// reports a regular file whose mode has a bit of `mask` set; in a privileged
// context, one beside the executable only when the executable's origin is
// trusted as well (see executable_origin.h). Each candidate and what came
// of it goes to the context's trace.
companion_file find_companion_file(const char* name, mode_t mask,
                                   const request_context& context) noexcept;

}  // namespace vexlo
