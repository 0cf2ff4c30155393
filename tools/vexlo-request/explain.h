// What a request of this process will look at, told before it is made.
#pragma once

#include <cstdio>

namespace vexlo_request_tool {

// Writes to out the real path of the libvexlo.so this process loaded, the
// directories it searches for vexlo-ipc and vexlo.ext and whether each file
// qualifies there, the cache root with whether this user can write its
// cache/ and locks/, the VEXLO_* variables that are set, and where an
// application's view can differ. The executable's directory is that of
// other_executable when it is not null, and this program's otherwise.
// Then switches the library's trace on for this process (standard error)
// unless VEXLO_TRACE already names a destination, and warns when the value
// it holds gives no trace.
void explain(std::FILE* out, const char* other_executable);

}  // namespace vexlo_request_tool
