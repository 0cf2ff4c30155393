// How long a cache entry answers requests.
#pragma once

#include <ctime>

namespace vexlo {

inline constexpr std::time_t entry_lifetime_seconds = 900;

// True when a modification time of mtime is no earlier than now minus the
// lifetime; a time in the future counts as fresh.
inline bool entry_is_fresh(std::time_t mtime, std::time_t now) noexcept {
    return mtime >= now - entry_lifetime_seconds;
}

}  // namespace vexlo
