// Removing the cached answers of one request.
#pragma once

#include <string>

namespace vexlo_request_tool {

// True when a request of key would read name as one of its entries: name
// begins with key, goes on with a character that is not a key character
// (a longer key's entry is never read for this one), and its text after the
// last "-" reads as an entry number, as the library reads it ("KEY-7.tmp"
// is entry 7).
bool is_entry_of(const char* name, const std::string& key);

// Removes every entry of text_a's cache key from the cache directory,
// printing each removed name and a summary naming the directory on stdout.
// Only names are removed: links are not followed, and a directory is left
// and reported. Returns the exit status: 0 when every entry is gone (also
// when there was none, or no cache directory), 1 when one could not be
// removed or the directory not read.
int forget(const char* text_a);

// Root's revocation: removes the account user's entries of text_a's request,
// made on any host, from her own cache (~/.vexlo/cache, whatever
// VEXLO_CACHED_LICENSES_LOCATION says), acting as her throughout. Each
// removed name is printed with its host part, then a summary. Returns 0
// when every entry is gone, 1 when one could not be removed or was left
// alone (not a regular file), the user is unknown or her cache cannot be
// read, 2 when not run as root.
int forget_for_user(const char* text_a, const char* user);

}  // namespace vexlo_request_tool
