// When a request lock that another request holds counts as stale, by a rule
// that a clock skewed against the file's dates cannot fake: the lock's date
// decides only when it is far off, and otherwise this waiter's own
// monotonic clock does.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace vexlo {

// A lock dated more than this before or after the wall clock is stale at
// once: no clock that dates files for us (a file server's included) is
// that far off, so the holder is gone or its lock is a leftover.
inline constexpr time_t lock_date_tolerance_seconds = 60;

// Any other lock is stale once this waiter has seen it unchanged for more
// than this long: its holder re-dates it every lock_redating_milliseconds
// for as long as it holds it.
inline constexpr long long lock_unchanged_milliseconds = 1000;

// The same where the file system keeps whole seconds: there a holder's
// re-dating shows only when the second changes, up to a second and a
// re-dating apart.
inline constexpr long long whole_second_lock_unchanged_milliseconds = 2500;

// What one waiter has seen of the lock it waits on, kept from pass to pass
// on the cache stage's stack. A lock whose device or inode differs from the
// one seen is another lock, and the watch starts again; the same lock with
// another modification time has been re-dated by its holder.
struct lock_sighting {
    bool seen = false;
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    struct timespec modified = {};
    long long first_seen_ms = 0;  // this modification time, on the monotonic clock
    bool redated = false;         // this lock's date has changed while watched
    bool whole_seconds = false;   // the last two looks saw no fraction of a second
};

enum class lock_age {
    live,       // watched too briefly yet
    far_dated,  // dated far from the wall clock
    unchanged,  // seen unchanged for too long
};

// Judges the lock that `info` describes (from lstat) at wall time
// `wall_now` and monotonic time `monotonic_ms`, and notes it in `sighting`.
// A stale lock clears the sighting, so that whatever takes its place is
// watched afresh.
lock_age judge_lock(const struct stat& info, time_t wall_now, long long monotonic_ms,
                    lock_sighting& sighting) noexcept;

// The monotonic clock in milliseconds; a clock set on the host moves it not.
long long monotonic_milliseconds() noexcept;

}  // namespace vexlo
