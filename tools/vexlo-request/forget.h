// Removing the cached answers of one request.
#pragma once

#include <string>

namespace vexlo_request_tool {

// True when name is an entry of key: the key, "-" and decimal digits only.
// Keys contain no "-", so no other key's entry has this shape; temporaries,
// names with a suffix and longer keys' entries are not taken.
bool is_entry_of(const std::string& name, const std::string& key);

// Removes every entry of text_a's cache key from the cache directory,
// printing each removed name and a summary on stdout. Returns the exit
// status: 0 when every entry is gone (also when there was none, or no cache
// directory), 1 when one could not be removed or the directory not read.
int forget(const char* text_a);

}  // namespace vexlo_request_tool
