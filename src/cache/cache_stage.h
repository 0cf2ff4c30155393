// The answer cache and the request lock in front of the internal executable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexlo.h"

namespace vexlo {

// Room for a lock path and its NUL.
inline constexpr std::size_t lock_path_size = 10000;

// Answers the request from the newest fresh cache entry made for the same
// data (true, *answer filled, lock_path empty), or else takes the request
// lock (false, lock_path naming the lock now held, or empty when none could
// be taken). The lock path is set in both cases.
bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, char (&lock_path)[lock_path_size]) noexcept;

}  // namespace vexlo
