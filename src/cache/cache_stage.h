// The answer cache and the request lock in front of the internal executable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/lock_watch.h"
#include "request_context.h"
#include "vexlo.h"

namespace vexlo {

// Room for a lock path and its NUL.
inline constexpr std::size_t lock_path_size = 10000;

// Answers the request from the newest fresh cache entry made for the same
// data (true, *answer filled, lock_path empty), or else takes the request
// lock (false, lock_path naming the lock now held, or empty when none could
// be taken). The lock path is set in both cases.
// What it met goes to the context's trace.
bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, char (&lock_path)[lock_path_size],
                 const request_context& context = request_context{}) noexcept;

// What one run of the stage met while another request held the lock.
struct lock_wait_counts {
    int lock_attempts = 0;  // attempts that found the lock file present
    int breaks = 0;         // stale lock files removed
    int sleeps = 0;         // waits on a live lock
    int woken_early = 0;    // waits ended by the lock's removal
    int unwatched = 0;      // waits that were plain sleeps, for want of a watch
};

// How the stage waits once on the live lock at lock_path, whose directory
// `watch` already watches. The plain cache_stage waits up to
// lock_wait_milliseconds for its removal; tests put in a wait during which
// the holder acts.
struct live_lock_wait {
    lock_wait_end (*wait)(void* context, lock_watch& watch, const char* lock_path) noexcept;
    void* context;
};

// The same stage, waiting through `wait` and counting into `counts`.
bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, char (&lock_path)[lock_path_size],
                 const live_lock_wait& wait, lock_wait_counts& counts,
                 const request_context& context = request_context{}) noexcept;

}  // namespace vexlo
