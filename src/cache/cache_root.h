// The cache root's rule: where cached answers, locks and the user's grants
// file live, and where that place came from. The library, vexlo-request and
// vexlo-ipc all find it here, so that they can never disagree.
#pragma once

#include "heap.h"

namespace vexlo {

// The real user's home as HOME gives it: outside secure mode and for a
// real uid other than 0, when HOME is absolute and names a directory (links
// followed) that the real uid owns and neither group nor others may write,
// that directory with its links resolved, so that no link swapped later can
// move the cache; null otherwise. Root's home comes from the password
// database alone.
heap_chars home_from_environment() noexcept;

// The home of the real user's password entry, HOME not consulted; null
// when there is no entry or no home, the lookup failed or memory ran out.
heap_chars real_users_home() noexcept;

// Where the cache root came from, or why there is none.
enum class cache_root_source {
    variable,           // VEXLO_CACHED_LICENSES_LOCATION
    home_variable,      // the home from HOME
    password_database,  // the home from the real user's password entry
    no_entry,           // no password entry, or one without a home
    lookup_failed,      // the password database did not answer
    no_memory,
    not_looked,  // the password entry was needed, but its lookup was not to be made yet
};

struct cache_root_found {
    heap_chars path;  // null unless source is one of the first three
    cache_root_source source = cache_root_source::no_memory;
    int error = 0;  // getpwuid_r's, for lookup_failed
};

// The cache root: VEXLO_CACHED_LICENSES_LOCATION when set (even empty; not
// read in secure mode), else the real user's home and "/.vexlo", the home
// from HOME as above, else from the real uid's password entry (getpwuid_r).
// Found afresh on each call.
cache_root_found find_cache_root() noexcept;

// The same rule in two steps, for a caller that has the password entry's
// home its own way: the variable or the home from HOME, or, when neither
// decides, nothing with the source not_looked; then the root in the home
// `home` holds (`path` the home itself), from `source`, or `home`'s own
// reason for none when it has no path.
cache_root_found cache_root_without_password_database() noexcept;
cache_root_found cache_root_in(cache_root_found home, cache_root_source source) noexcept;

// Where a found root came from, in the words of the trace and --explain:
// "VEXLO_CACHED_LICENSES_LOCATION", "the home from HOME", "the home from
// the password database"; for the other sources why there is none.
const char* cache_root_source_text(cache_root_source source) noexcept;

}  // namespace vexlo
