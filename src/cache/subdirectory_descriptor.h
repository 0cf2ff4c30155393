// A cache subdirectory ("cache" or "locks") held open, so that every later
// call is made relative to the directory that was checked.
#pragma once

#include "heap.h"
#include "unique_fd.h"

namespace vexlo {

enum class subdirectory_state {
    open,       // `fd` is the directory
    missing,    // no home, nothing there, or not a directory
    unusable,   // there, but it cannot be opened
    not_owned,  // a privileged or root process's: not the real user's directory
};

struct subdirectory_descriptor {
    subdirectory_state state = subdirectory_state::missing;
    unique_fd fd;
    heap_chars path;  // where it was looked for, for the trace; may be null
};

// Opens cache root + "/" + name as a directory, following a link as the
// path itself may lead through one; `listable` asks for a descriptor that
// can be read (the cache's), otherwise one that only names the directory
// (the locks'). For a `privileged` (setuid, setgid, setcap) process, and
// whenever the real uid is 0, the directory counts only when the real user
// owns it: a link there must not take the program's own rights into another
// user's files, and another user's entries must not answer root.
subdirectory_descriptor open_cache_subdirectory(const char* name, bool listable,
                                                bool privileged) noexcept;

}  // namespace vexlo
