// Moving bytes through the pipes to and from the internal executable.
#pragma once

#include <cstddef>

namespace vexlo {

// Writes all count bytes, each write going on where the last one stopped.
// An interrupted write is repeated up to five more times in a row; the count
// starts afresh after any progress. False on any other failure.
bool write_all(int fd, const unsigned char* bytes, std::size_t count) noexcept;

// Reads exactly count bytes under the same rule. End of input before they
// are complete is a failure.
bool read_exact(int fd, unsigned char* bytes, std::size_t count) noexcept;

}  // namespace vexlo
