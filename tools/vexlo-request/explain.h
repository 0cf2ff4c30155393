// What a request of this process will look at, told before it is made.
#pragma once

#include <cstdio>

namespace vexlo_request_tool {

// Writes to out the real path of the libvexlo.so this process loaded, the
// directories it searches for vexlo-ipc and vexlo.ext and whether each file
// qualifies there, the cache root with its cache/ and locks/, the VEXLO_*
// variables that are set, and where an application's view can differ.
// Then switches the library's trace on for this process (standard error)
// unless VEXLO_TRACE already names a destination.
void explain(std::FILE* out);

}  // namespace vexlo_request_tool
