// Keeps a vanished reader from killing the application while the library
// writes into a pipe: the write then fails with EPIPE instead.
#pragma once

#include <signal.h>

namespace vexlo {

class sigpipe_guard {
public:
    // Blocks SIGPIPE in the calling thread, noting whether it was blocked
    // and whether one was pending already.
    sigpipe_guard() noexcept;
    // Consumes a SIGPIPE that became pending while the guard stood (never
    // the application's own) and restores the thread's SIGPIPE state.
    ~sigpipe_guard();
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

private:
    bool was_blocked_ = false;
    bool was_pending_ = false;
};

}  // namespace vexlo
