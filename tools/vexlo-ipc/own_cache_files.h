// What in a cache directory vexlo-ipc may write into and remove. A cache
// root that a group shares lets every member put names there: a cache/
// that is another member's link to someone's private directory, files
// that only look like entries. Only the running user's own are touched;
// everything else is left alone, silently.
#pragma once

#include <sys/stat.h>

#include "unique_fd.h"

namespace vexlo_ipc {

// The directory `path` opened for writing entries and pruning, or an
// invalid descriptor. Its last component, as its parent holds it, must be
// a directory or a symbolic link that the running user owns; such a link is
// read from the very link that was judged, so one swapped in after the
// check is never followed. The directory reached must pass
// cache_directory_usable.
vexlo::unique_fd open_own_cache_directory(const char* path) noexcept;

// Whether the entry-named `name` in `directory`, which lstat described as
// `seen`, is one of the running user's entries: a regular file of that
// user's with mode 0600 that, opened without following a link or blocking
// on a FIFO, is still the file seen, and whose total size field,
// descrambled with the name's key (what precedes its "-"), equals its
// size. A file that merely bears an entry's name is no entry.
bool is_own_entry(int directory, const char* name, const struct stat& seen) noexcept;

}  // namespace vexlo_ipc
