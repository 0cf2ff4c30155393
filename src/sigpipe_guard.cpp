/*
 * Holds SIGPIPE blocked in one thread for the guard's lifetime, then discards one that arrived
 * meanwhile; the two states noted at entry decide what the destructor may undo.
 */
#include "sigpipe_guard.h"

#include <time.h>

namespace vexlo {
namespace {

sigset_t sigpipe_alone() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipe_pending() noexcept {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

sigpipe_guard::sigpipe_guard() noexcept {
    const sigset_t set = sigpipe_alone();
    sigset_t entry;
    sigemptyset(&entry);
    pthread_sigmask(SIG_BLOCK, &set, &entry);
    was_blocked_ = sigismember(&entry, SIGPIPE) == 1;
    was_pending_ = sigpipe_pending();
}

sigpipe_guard::~sigpipe_guard() {
    const sigset_t set = sigpipe_alone();
    // Must come before the unblocking: a SIGPIPE still pending then would be delivered at once.
    if (!was_pending_ && sigpipe_pending()) {
        const timespec no_wait{0, 0};
        sigtimedwait(&set, nullptr, &no_wait);
    }
    if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vexlo
