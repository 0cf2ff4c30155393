// Cache entries for the answers vexlo-ipc gives.
#pragma once

#include <string>

namespace vexlo_ipc {

// When the cache directory exists, stores `frame` for (cache key, data) as
// the key's next entry: written under a temporary name that no key can
// begin with, mode 0600, then renamed into place so that no reader ever sees
// half an entry. False when no entry was written; the answer stands anyway.
bool write_cache_entry(const std::string& cache_key, const std::string& data,
                       const std::string& frame);

}  // namespace vexlo_ipc
