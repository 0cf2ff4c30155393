// Which host a cache entry was made on, read back from its name.
#pragma once

#include <string>

namespace vexlo_request_tool {

enum class entry_of_request { no, yes, no_memory };

// Whether name is an entry that a request of text_a reads on some host:
// its key, decoded and descrambled, is a host part, "_" and text_a, and
// that host's cache key of text_a begins the name as is_entry_of wants it.
// On yes, host holds the host part (at most 30 bytes, as the key keeps it).
entry_of_request entry_host(const char* name, const char* text_a, std::string& host);

}  // namespace vexlo_request_tool
