// The answer cache and the request lock in front of the internal executable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/lock_watch.h"
#include "cache/request_lock.h"
#include "request_context.h"
#include "vexlo.h"

namespace vexlo {

// A lock directory's path, "/" and a lock name, with its NUL, always fit in
// this; a longer one takes no lock.
inline constexpr std::size_t lock_path_size = 10000;

// A request waits at most this many times for a lock that is not being
// re-dated, and gives up waiting once it has broken this many stale locks.
inline constexpr int max_lock_attempts = 60;
inline constexpr int max_breaks = 3;

// Waits on a lock of the real user's own that its holder keeps re-dating do
// not count as attempts, but no request waits longer than this in all.
inline constexpr long long max_lock_wait_milliseconds = 70000;

// Answers the request from the newest fresh cache entry made for the same
// data (true, *answer filled, no lock held), or else takes the request lock
// (false, `lock` holding it, or holding none when none could be taken).
// What it met goes to the context's trace.
bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, held_lock& lock,
                 const request_context& context = request_context{}) noexcept;

// What one run of the stage met while another request held the lock.
struct lock_wait_counts {
    int lock_attempts = 0;  // attempts that found the lock file present
    int breaks = 0;         // stale lock files removed
    int sleeps = 0;         // waits on a live lock
    int renewed = 0;        // of those, waits on a lock being re-dated, not counted
    int woken_early = 0;    // waits ended by the lock's removal
    int unwatched = 0;      // waits that were plain sleeps, for want of a watch
};

// How the stage waits once on the live lock `name` in the lock directory
// `directory`, which `watch` already watches. The plain cache_stage waits up
// to lock_wait_milliseconds for its removal; tests put in a wait during
// which the holder acts.
struct live_lock_wait {
    lock_wait_end (*wait)(void* context, lock_watch& watch, int directory,
                          const char* name) noexcept;
    void* context;
};

// The same stage, waiting through `wait` and counting into `counts`.
bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, held_lock& lock, const live_lock_wait& wait,
                 lock_wait_counts& counts,
                 const request_context& context = request_context{}) noexcept;

}  // namespace vexlo
