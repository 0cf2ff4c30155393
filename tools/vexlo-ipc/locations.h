// Where vexlo-ipc finds its grants file and the cache directory.
#pragma once

#include <sys/types.h>

#include "heap.h"

namespace vexlo_ipc {

// True in a setuid, setgid or setcap process (AT_SECURE): then the
// invoker's environment steers nothing, and the cache, which belongs to the
// invoker, is not written.
bool secure_mode() noexcept;

// The home directory of uid from the password database, or null.
vexlo::heap_chars home_directory(uid_t uid) noexcept;

// The cache root, found once and only when asked for:
// VEXLO_CACHED_LICENSES_LOCATION when set (even empty), else the real
// user's home directory and "/.vexlo". Null when neither can be told; in
// secure mode the variable is not read.
class cache_root {
public:
    const char* get() noexcept;

private:
    vexlo::heap_chars path_;
    bool looked_ = false;
};

}  // namespace vexlo_ipc
