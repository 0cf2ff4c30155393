// Reading one cache entry back: its header, the request data it was made
// for, and the response frame it stores.
#pragma once

#include <cstdint>

#include "vexlo.h"

namespace vexlo {

// Reads the entry at path, descrambles it with key and, when it was made
// for exactly these data, decodes its response frame into *answer (the
// decoded answer whatever its status, or the corrupt-frame error result)
// and returns true. Every failure and every mismatch is a miss: false, and
// *answer untouched. data may be null when data_size is 0.
bool read_cache_entry(const char* path, const char* key, const void* data, std::uint64_t data_size,
                      vexlo_result* answer) noexcept;

}  // namespace vexlo
