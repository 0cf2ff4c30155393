// Keeps SIGCHLD blocked in the calling thread while a child of the library
// runs, so an application's handler cannot reap it first.
#pragma once

#include <signal.h>

namespace vexlo {

class sigchld_block {
public:
    // Reads the thread's mask and blocks SIGCHLD when it was not blocked.
    // The results of the mask calls are not examined.
    sigchld_block() noexcept {
        pthread_sigmask(SIG_BLOCK, nullptr, &entry_mask_);
        was_blocked_ = sigismember(&entry_mask_, SIGCHLD) == 1;
        if (!was_blocked_) change(SIG_BLOCK);
    }
    ~sigchld_block() { restore(); }
    sigchld_block(const sigchld_block&) = delete;
    sigchld_block& operator=(const sigchld_block&) = delete;

    // The thread's mask on entry, for the child to start with.
    const sigset_t& entry_mask() const noexcept { return entry_mask_; }

    // Unblocks SIGCHLD again unless it was blocked on entry; no other
    // signal is touched. Only the first call acts.
    void restore() noexcept {
        if (restored_) return;
        restored_ = true;
        if (!was_blocked_) change(SIG_UNBLOCK);
    }

private:
    static void change(int how) noexcept {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(how, &set, nullptr);
    }

    sigset_t entry_mask_;
    bool was_blocked_ = false;
    bool restored_ = false;
};

}  // namespace vexlo
