// Cache entries for the answers vexlo-ipc gives, and the pruning that keeps
// a key's entries few.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "heap.h"
#include "unique_fd.h"

namespace vexlo_ipc {

// What is left to remove once the answer is out: older entries of the key
// and stale temporaries, as found while the new entry was numbered, and
// then day-old entries of any key; of each, only the running user's own
// (own_cache_files.h).
class prune_plan {
public:
    // Removes what the plan holds, then sweeps (sweep.h) keeping what the
    // offline grace may still answer; failures change nothing.
    void carry_out(int offline_grace) noexcept;
    // The number of the entry written.
    long published() const noexcept { return published_; }

private:
    friend bool write_cache_entry(const char*, byte_view, byte_view, const char*, std::size_t, int,
                                  std::uint32_t, prune_plan&) noexcept;
    vexlo::unique_fd directory_;
    vexlo::heap_chars names_;  // NUL-separated
    std::size_t names_size_ = 0;
    long published_ = 0;  // the new entry's number
};

// When `cache_directory` is a directory, or a link of the running user's,
// as its parent holds it (open_own_cache_directory), stores `frame` for
// (cache key, data) as the key's next entry, KEY-N, one above every number
// that a name beginning with the key carries. The entry is written unnamed
// (or under a random temporary name), mode 0600, and then linked into
// place, so no reader sees half an entry and no planted name is followed
// or replaced. Its date makes the library use it for `lifetime` seconds
// (1 to 900); `decided` is the decision's own date (decision_time.h), kept
// in the entry. False when no entry was written; the answer stands anyway.
// On success `plan` holds the removals that are due.
bool write_cache_entry(const char* cache_directory, byte_view cache_key, byte_view data,
                       const char* frame, std::size_t frame_size, int lifetime,
                       std::uint32_t decided, prune_plan& plan) noexcept;

// An entry made ready in advance and published later with system calls
// alone that leave errno as it was (raw_calls.h; no allocation, no lock):
// the deadline's watcher writes the
// offline grace's entry this way while the main flow may be anywhere. Only
// where unnamed files can be linked into place; its number is the next
// free one above those the directory held when it was made ready.
class prepared_entry {
public:
    bool prepare(const char* cache_directory, byte_view cache_key, byte_view data,
                 const char* frame, std::size_t frame_size, int lifetime,
                 std::uint32_t decided) noexcept;
    bool publish() noexcept;

private:
    vexlo::unique_fd directory_;
    vexlo::heap_chars content_;
    std::size_t size_ = 0;
    vexlo::heap_chars name_;  // the key, then room for "-" and the number
    std::size_t key_size_ = 0;
    long highest_ = 0;
    int lifetime_ = 0;
};

}  // namespace vexlo_ipc
