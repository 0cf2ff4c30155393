// Waiting on a live request lock: at most a set time, ending as soon as the
// lock file is removed.
#pragma once

#include "unique_fd.h"

namespace vexlo {

enum class lock_wait_end {
    removed,    // the lock file was removed, or renamed away
    timed_out,  // the whole time passed
    slept,      // no watch could be had: a plain sleep, perhaps cut short by a signal
};

// For the first lock_polling_milliseconds that a request waits, the lock is
// looked at every lock_poll_microseconds instead: a lock held for one
// vexlo-ipc run is gone within that time, and a process that closes an
// inotify descriptor holding a watch waits a millisecond or more for the
// kernel to retire it, longer still when a herd closes theirs at once.
inline constexpr long long lock_polling_milliseconds = 10;
inline constexpr long lock_poll_microseconds = 250;

class lock_watch {
public:
    // Prepares the next wait on the lock `name` in the lock directory
    // `directory`, before the lock is looked at, so that no removal slips by
    // unseen: past the polling time, it watches the directory for removals.
    // Without inotify (no descriptor or watch left, no such call, no /proc)
    // those waits are plain sleeps.
    void watch(int directory, const char* name) noexcept;

    // Waits at most `milliseconds` for the removal of the lock: by looking
    // at it while within the polling time, then through the watch. A
    // signal ends the wait early (timed_out, or slept without a watch),
    // unless the waits resume after signals.
    lock_wait_end wait(int directory, const char* name, long milliseconds) noexcept;

    // Whether the next waits go on to their end however many signals cut
    // them short. They do on a lock that its holder keeps re-dating: such
    // waits are not counted, so under a storm of signals (an application's
    // profiler or timer) each cut would otherwise cost a look at the cache,
    // and a thousand a second for up to the whole wait. Every other wait
    // ends at a signal, the attempts bounding them.
    void resume_after_signals(bool resume) noexcept { resume_ = resume; }

private:
    bool add_watch(int directory) noexcept;

    unique_fd inotify_;
    bool watching_ = false;
    bool resume_ = false;
    long long first_wait_ms_ = -1;  // on the monotonic clock
};

}  // namespace vexlo
