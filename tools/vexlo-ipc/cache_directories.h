// The cache directories a user's requests need: ~/.vexlo with its cache/
// and locks/, made by vexlo-ipc before its decision, so that answers are
// cached, herds wait on one lock and an outage is remembered without setup.
#pragma once

#include "locations.h"

namespace vexlo_ipc {

enum class cache_directories_state {
    ready,           // the root, cache/ and locks/ are directories
    missing,         // some are missing, and would be made (only when not asked to make them)
    secure_mode,     // a privileged vexlo-ipc makes and keeps nothing there
    no_root,         // no cache root can be told
    variable_root,   // VEXLO_CACHED_LICENSES_LOCATION names a root without them
    home_not_users,  // the home is not the user's, or others may write it
    not_made,        // making them failed, or a name there is not the user's directory
};

// Whether ROOT, ROOT/cache and ROOT/locks are directories, and with
// `make`, makes whichever is missing (as the user, mode 0700) where ROOT is
// the default cache root, the home and "/.vexlo": only in a home the user
// owns that neither group nor others may write, and only in a ROOT that is
// a directory of the user's, reached without a link; nothing that exists
// is changed. Nothing is made in secure mode (the home would be the
// invoker's, the creator the effective user) or under
// VEXLO_CACHED_LICENSES_LOCATION. Failures leave things as they were.
cache_directories_state make_cache_directories(cache_root& root, bool make) noexcept;

// Why they are not ready, in the words of the trace and --explain.
const char* cache_directories_text(cache_directories_state state) noexcept;

}  // namespace vexlo_ipc
