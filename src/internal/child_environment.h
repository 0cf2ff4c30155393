// The environment vexlo-ipc is started with.
#pragma once

#include "heap.h"

namespace vexlo {

// A copy of the `environment` array without its VEXLO_ variables, the
// strings themselves still the caller's; null when memory runs out. A
// privileged process hands this to vexlo-ipc: once the program has made its
// real user its effective one, vexlo-ipc no longer runs in secure mode and
// would otherwise obey the invoker's grants file and cache location.
heap_ptr<char*[]> without_vexlo_variables(char* const* environment) noexcept;

}  // namespace vexlo
