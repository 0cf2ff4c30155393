// The real user's password entry, looked up at most once per run: the
// matcher, the decision log and the cache root all take it from here, so
// that one run never sees two answers of the name service.
#pragma once

#include <sys/types.h>

#include "heap.h"

namespace vexlo_ipc {

// What a name-service lookup gave: an entry, "no such entry" (0 and a null
// result), or an error (which a directory client that cannot reach its
// server reports, ENOENT included).
enum class lookup_outcome { found, absent, failed };

struct account {
    lookup_outcome outcome = lookup_outcome::failed;
    int error = 0;  // the lookup's error when it failed; 0 for no memory
    vexlo::heap_chars name;
    gid_t primary_group = 0;
    vexlo::heap_chars home;  // null when the entry has none
};

// getpwuid_r with a buffer of its own, grown while the entry does not fit.
account look_up_account(uid_t uid) noexcept;

// A user's entry, looked up on first use: the real user's, or for a tool
// that judges a request for someone else, the given uid's.
class account_once {
public:
    account_once() noexcept;
    explicit account_once(uid_t uid) noexcept : uid_(uid) {}
    // For a tool that judges facts given about an account the name service
    // does not know: `given` stands for the entry, which is never looked up.
    account_once(uid_t uid, account given) noexcept
        : uid_(uid), looked_(true), entry_(static_cast<account&&>(given)) {}

    uid_t uid() const noexcept { return uid_; }
    const account& get() noexcept;
    // Whether get() has asked the name service already.
    bool looked_up() const noexcept { return looked_; }

    // While refused, no lookup is made: get() gives a failed entry (error
    // ECANCELED) without keeping it, and the requester looks up no group,
    // so that a decision can tell whether it needs the name service at
    // all. refused_any() says whether a lookup was refused since.
    void refuse_lookups(bool refuse) noexcept {
        refusing_ = refuse;
        if (refuse) refused_any_ = false;
    }
    bool refusing() const noexcept { return refusing_; }
    bool refused_any() const noexcept { return refused_any_; }
    void note_refused() noexcept { refused_any_ = true; }
    // Whether the entry has been looked up (or given) already.
    bool looked() const noexcept { return looked_; }

private:
    uid_t uid_;
    bool looked_ = false;
    bool refusing_ = false;
    bool refused_any_ = false;
    account entry_;
    account refused_;
};

}  // namespace vexlo_ipc
