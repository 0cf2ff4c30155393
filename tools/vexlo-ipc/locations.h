// Where vexlo-ipc finds its grants file and the cache directory.
#pragma once

#include <sys/types.h>

#include "account.h"
#include "cache/cache_root.h"
#include "heap.h"

namespace vexlo_ipc {

// True in a setuid, setgid or setcap process (AT_SECURE): then the
// invoker's environment steers nothing, and the cache, which belongs to the
// invoker, is not written.
bool secure_mode() noexcept;

// Whether the cache directory (cache/ of a cache root) opened as
// `directory` may be read and written: for real uid 0 only when root owns
// it, as the cache root may be the invoker's choice (sudo -E keeps
// VEXLO_CACHED_LICENSES_LOCATION) and her entries must not answer root;
// for any other user always, a cache shared by a group being the site's
// choice.
bool cache_directory_usable(int directory) noexcept;

// The home directory of uid from the password database, or null.
vexlo::heap_chars home_directory(uid_t uid) noexcept;

// Where the cache root came from (cache/cache_root.h); not_looked until
// it has been looked for.
using root_origin = vexlo::cache_root_source;

// The cache root, found once and only when asked for, by the library's
// rule (vexlo::find_cache_root), the password entry taken from `account`.
// While the account's lookups are refused, a root that needs the password
// entry is null with the origin not_looked, and is looked for again on the
// next call.
class cache_root {
public:
    explicit cache_root(account_once& account) noexcept : account_(account) {}

    const char* get() noexcept;
    root_origin origin() noexcept {
        (void)get();
        return origin_;
    }

private:
    account_once& account_;
    vexlo::heap_chars path_;
    bool looked_ = false;
    root_origin origin_ = root_origin::not_looked;
};

}  // namespace vexlo_ipc
