// The request lock: an empty file whose existence is the lock and whose
// modification time is its age.
#pragma once

#include <ctime>

namespace vexlo {

// A live lock is waited on this long before the cache is looked at again.
inline constexpr long lock_wait_milliseconds = 50;

enum class lock_creation { created, exists, failed };

// Creates path exclusively (mode 0600) and closes it at once. An interrupted
// open is tried again, six times in all; any failure but the file's
// existence, a last interruption included, is failed.
lock_creation create_lock_file(const char* path) noexcept;

enum class existing_lock { gone, broken, live };

// Looks at a lock file that another request holds: gone when stat fails;
// broken when its modification time is more than one second before or after
// now (the file is then removed, whether or not the removal succeeds); live
// otherwise.
existing_lock check_existing_lock(const char* path, std::time_t now) noexcept;

// One nanosleep; a sleep cut short by a signal is not resumed.
void sleep_milliseconds(long milliseconds) noexcept;

}  // namespace vexlo
