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

class lock_watch {
public:
    // Watches the directory of lock_path for removals, before the lock is
    // looked at, so that no removal slips by unseen. Without inotify (no
    // descriptor or watch left, no such call) the waits are plain sleeps.
    void watch(const char* lock_path) noexcept;

    // Waits at most `milliseconds` for the removal of lock_path.
    lock_wait_end wait(const char* lock_path, long milliseconds) noexcept;

private:
    unique_fd inotify_;
    bool watching_ = false;
};

}  // namespace vexlo
