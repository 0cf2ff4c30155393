// The environment vexlo-ipc is started with.
#pragma once

#include "heap.h"

namespace vexlo {

// What a privileged process hands vexlo-ipc: once the program has made its
// real user its effective one (setuid(0) included), vexlo-ipc no longer
// runs in secure mode and would otherwise obey the invoker's grants file,
// cache location and home.
struct child_environment {
    heap_ptr<char*[]> variables;  // null when memory ran out
    heap_chars home_setting;      // "HOME=" and the home, when variables holds it
};

// A copy of the `environment` array without its VEXLO_ variables and its
// HOME, and with HOME set to `home` when that is not null; the strings kept
// are still the caller's.
child_environment privileged_child_environment(char* const* environment, const char* home) noexcept;

}  // namespace vexlo
