// A test-only wrapper around the system calls that a signal can interrupt:
// calls that match a rule fail with EINTR a given number of times in a row
// before they reach the C library.
#pragma once

namespace eintr_fault {

enum class call { open, fopen, readlink, read, write, stat, count_ };

// The next `times` calls of kind `which` fail with EINTR: for open, fopen,
// readlink and stat those whose path contains `path_part`; for read and
// write those on a pipe other than descriptors 0 to 2 (path_part unused).
// Matching calls are counted whether they fail or not.
void interrupt(call which, const char* path_part, int times) noexcept;

// Matching calls of kind `which` since the rule was set.
int attempts(call which) noexcept;

// Removes every rule.
void clear() noexcept;

}  // namespace eintr_fault
