// Names for temporaries in a directory that others may write too (a home
// shared by hosts, a cache root shared by a group): drawn at random, so
// that no other process can predict or share one, and always created
// with O_EXCL by the caller.
#pragma once

#include <cstddef>

namespace vexlo_ipc {

// `prefix` followed by `count` characters of [A-Za-z0-9], NUL-terminated,
// into `out` (room for both and the NUL). No allocation and no lock; the
// bytes come from getrandom(3).
void random_name(char* out, const char* prefix, std::size_t count) noexcept;

// The same through the system calls of raw_calls.h, which leave errno
// alone: for what the deadline's watcher calls.
void random_name_leaving_errno(char* out, const char* prefix, std::size_t count) noexcept;

}  // namespace vexlo_ipc
