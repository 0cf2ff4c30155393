// Finding and opening the grants files: the site's system file, trusted
// only when root alone can change it, and the user's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "heap.h"
#include "locations.h"
#include "unique_fd.h"

namespace vexlo_ipc {

// SYSCONFDIR/vexlo/grants of the installation.
extern const char system_grants_path[];

struct grants_source {
    enum class state { absent, unusable, opened };
    state status = state::unusable;
    vexlo::heap_chars path;  // null when none could be named
    vexlo::unique_fd fd;     // when opened: a regular file, at its start
    // When absent or unusable: the answer's body, "vexlo-ipc: " and the
    // reason, naming the file but nothing in it. Null when memory ran out.
    vexlo::heap_chars error;
};

// The system file: absent when its directory does not exist; unusable when
// the directory exists without it, when it cannot be read, is a symbolic
// link or not a regular file, or when it or its directory is not owned by
// root or is writable by group or others.
grants_source open_system_grants() noexcept;

// Why a user's own grants file, as the descriptor opened for it describes
// it (`info`), may not decide for `user`: null when it is a regular file
// owned by that user or root that others cannot write; otherwise the reason
// (in `why` when it names the owner), to follow "the grants file PATH is ".
// A group may write it: its group then decides her answers, as for a cache
// root a group shares.
const char* users_grants_distrust(const struct stat& info, uid_t user, char (&why)[96]) noexcept;

// The user's own file: VEXLO_GRANTS_FILE when set, else "grants" under the
// cache root; absent when it does not exist or no file can be named,
// unusable when users_grants_distrust (for the real user) refuses it. In
// secure mode .vexlo/grants under the effective user's home, which must be
// a regular file of that user or root that no one else may write, reached
// without a link at its last component; when it is not, for whatever
// reason, absent with neither path nor error, so that the invoker learns
// nothing about the effective user's files.
grants_source open_user_grants(cache_root& root) noexcept;

}  // namespace vexlo_ipc
