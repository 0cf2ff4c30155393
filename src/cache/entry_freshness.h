// How long a cache entry answers requests.
#pragma once

#include <ctime>

namespace vexlo {

inline constexpr std::time_t entry_lifetime_seconds = 900;

// True when stat of path succeeds and its modification time is no earlier
// than now minus the lifetime; a time in the future counts as fresh.
// *age, when given, receives now minus the modification time.
bool entry_is_fresh(const char* path, std::time_t now, long long* age = nullptr) noexcept;

}  // namespace vexlo
