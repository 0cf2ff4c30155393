// Removing the cached answers of one request.
#pragma once

#include <sys/types.h>

#include <string>

namespace vexlo_request_tool {

// True when a request of key would read name as one of its entries: name
// begins with key, goes on with a character that is not a key character
// (a longer key's entry is never read for this one), and its text after the
// last "-" reads as an entry number, as the library reads it ("KEY-7.tmp"
// is entry 7).
bool is_entry_of(const char* name, const std::string& key);

// Removes every entry of text_a's cache key from the cache directory,
// printing each removed name and a summary naming the directory on stdout,
// then the real user's outage records of every host from the cache root
// (saying so when there were any): a remembered outage would answer the
// next request without asking.
// Only names are removed: links are not followed, and a directory is left
// and reported. Returns the exit status: 0 when every entry is gone (also
// when there was none, or no cache directory), 1 when one could not be
// removed or the directory not read.
int forget(const char* text_a);

// Root's revocation: removes the account user's entries of text_a's request,
// made on any host, from her own cache (~/.vexlo/cache, whatever
// VEXLO_CACHED_LICENSES_LOCATION says), and her outage records of every
// host from ~/.vexlo, acting as her throughout. Each removed name is
// printed with its host part, then a summary. Returns 0
// when every entry is gone, 1 when one could not be removed or was left
// alone (not a regular file), the user is unknown or her cache cannot be
// read, 2 when not run as root.
int forget_for_user(const char* text_a, const char* user);

// The same for an account that no longer exists: uid (no password entry
// may have it) and home (a directory that uid owns) are given by root,
// and the work is done as that uid, without supplementary groups, and
// without following a link below the home. 2 when not run as root or for
// a uid of 0 or a relative home; 1 when the uid has an account or the home
// is not hers.
int forget_for_uid(const char* text_a, uid_t uid, const char* home);

}  // namespace vexlo_request_tool
