// The request lock: an empty file whose existence is the lock and whose
// modification time is its age.
#pragma once

#include <ctime>

#include "cache/lock_staleness.h"

namespace vexlo {

// A live lock is waited on this long before the cache is looked at again.
inline constexpr long lock_wait_milliseconds = 50;

enum class lock_creation { created, exists, failed };

// Creates path exclusively (mode 0600) and closes it at once. An interrupted
// open is tried again, six times in all; any failure but the file's
// existence, a last interruption included, is failed.
lock_creation create_lock_file(const char* path) noexcept;

enum class existing_lock {
    gone,              // nothing there any more
    broken_far_dated,  // stale by its date, and removed
    broken_unchanged,  // stale by this waiter's watch, and removed
    live,
};

// Looks at a lock file that another request holds, without following a
// link: gone when there is nothing; stale as judge_lock() says at wall time
// `now` and monotonic time `monotonic_ms` (the file is then removed, whether
// or not the removal succeeds); live otherwise. `sighting` carries what
// this waiter saw from one look to the next.
existing_lock check_existing_lock(const char* path, std::time_t now, long long monotonic_ms,
                                  lock_sighting& sighting) noexcept;

// One nanosleep; a sleep cut short by a signal is not resumed.
void sleep_milliseconds(long milliseconds) noexcept;

}  // namespace vexlo
