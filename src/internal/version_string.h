// The version string handed to vexlo-ipc as its second argument.
#pragma once

#include "heap.h"

namespace vexlo {

// The project version, "+", and the 40 hexadecimal digits of the source
// revision the library was built from (zeros when that was unknown).
const char* version_string() noexcept;

// A heap copy of it, or null when memory runs out.
inline heap_chars version_string_copy() noexcept { return heap_string(version_string()); }

}  // namespace vexlo
