// Reading vexlo.ext: which external library to load, and in which order the
// external and the internal provider are asked.
#pragma once

#include "heap.h"
#include "regular_file.h"

namespace vexlo {

// The second line of vexlo.ext. The values are those the file's keywords
// stand for.
enum class precedence_mode : int {
    external_then_internal = 0,  // "EXT_THEN_INT", an empty or missing line
    internal_then_external = 1,  // "INT_THEN_EXT"
    external_only = 2,           // "EXT_ONLY"
};

struct external_library_choice {
    // Canonical path of the external library; null when the file could not
    // be used.
    heap_chars library_path;
    precedence_mode mode = precedence_mode::external_then_internal;
    // Why the file could not be used; null on success, and also on failure
    // when memory ran out.
    heap_chars error;
};

// Reads the first two lines of the external library file at `file_path`:
// the library's path (relative to the file's directory unless it begins
// with "/") and the precedence keyword.
// `mode` is how the file is opened (open_mode_for the process's privilege).
external_library_choice read_external_library_file(const char* file_path,
                                                   regular_open_mode mode) noexcept;

}  // namespace vexlo
