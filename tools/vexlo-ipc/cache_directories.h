// The cache directories a user's first request needs: ~/.vexlo with its
// cache/ and locks/, made by vexlo-ipc so that answers are cached without
// setup.
#pragma once

#include "locations.h"

namespace vexlo_ipc {

// Creates, as the user, whichever of ROOT, ROOT/cache and ROOT/locks is
// missing (mode 0700), where ROOT is the default cache root, the home and
// "/.vexlo". ROOT is used only when it is a directory, not a link, owned by
// the user, in a home directory the user owns; nothing that exists is
// changed. Nothing is created in secure mode (the home would be the
// invoker's, the creator the effective user) or when
// VEXLO_CACHED_LICENSES_LOCATION chose the root. Failures leave things as
// they were: the answer is given all the same.
void create_cache_directories(cache_root& root) noexcept;

}  // namespace vexlo_ipc
