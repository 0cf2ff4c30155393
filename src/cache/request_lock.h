// The request lock: an empty file whose existence is the lock and whose
// modification time is its age. Every call is relative to the descriptor of
// the lock directory, so that a path swapped meanwhile leads nowhere else.
#pragma once

#include <ctime>

#include "cache/lock_staleness.h"
#include "heap.h"
#include "unique_fd.h"

namespace vexlo {

// A live lock is waited on this long before the cache is looked at again.
inline constexpr long lock_wait_milliseconds = 50;

// The holder re-dates its lock this often, from its creation until the
// answer is read, so that waiters can tell it from a dead holder's.
inline constexpr long long lock_redating_milliseconds = 250;

enum class lock_creation { created, exists, failed };

struct lock_creation_outcome {
    lock_creation outcome = lock_creation::failed;
    unique_fd file;  // the created lock's descriptor, close-on-exec
};

// Creates `name` in `directory` exclusively (mode 0600), never through a
// link. An interrupted open is tried again, six times in all; any failure
// but the file's existence, a last interruption included, is failed.
lock_creation_outcome create_lock_file(int directory, const char* name) noexcept;

// The lock this request holds: its directory, its name there and the
// descriptor of its creation, through which alone it is re-dated (after a
// break the name may be another request's lock). Released when it goes out
// of scope.
class held_lock {
public:
    held_lock() = default;
    held_lock(unique_fd directory, heap_chars name, unique_fd file) noexcept;
    held_lock(held_lock&& other) noexcept = default;
    held_lock& operator=(held_lock&& other) noexcept;
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    ~held_lock() { release(); }

    bool held() const noexcept { return static_cast<bool>(file_); }
    int directory() const noexcept { return directory_.get(); }
    const char* name() const noexcept { return name_.get(); }

    // Re-dates the lock when lock_redating_milliseconds have passed since
    // its creation or its last re-dating; returns the milliseconds until the
    // next one is due, at least 1 (-1 when no lock is held: none is due).
    long keep_alive() noexcept;

    // Removes the lock file while its name still leads to this lock, and
    // lets go of it; only the first call acts. A waiter that broke this lock
    // may have taken the name: its lock stays.
    void release() noexcept;

private:
    unique_fd directory_;
    heap_chars name_;
    unique_fd file_;
    long long redated_ms_ = 0;  // on the monotonic clock
};

enum class existing_lock {
    gone,              // nothing there any more
    broken_far_dated,  // stale by its date, and removed
    broken_unchanged,  // stale by this waiter's watch, and removed
    live,
};

// Looks at the lock file `name` in `directory` that another request holds,
// without following a link: gone when there is nothing; stale as
// judge_lock() says at wall time `now` and monotonic time `monotonic_ms`
// (the file is then removed, whether or not the removal succeeds); live
// otherwise. `sighting` carries what this waiter saw from one look to the
// next.
existing_lock check_existing_lock(int directory, const char* name, std::time_t now,
                                  long long monotonic_ms, lock_sighting& sighting) noexcept;

// One nanosleep; a sleep cut short by a signal is not resumed.
void sleep_milliseconds(long milliseconds) noexcept;

}  // namespace vexlo
