// Moving bytes through the pipes to and from the internal executable.
#pragma once

#include <cstddef>

namespace vexlo {

// Something to do at intervals while a transfer waits on its pipe: `call`
// does it when due and returns the milliseconds until it is due again, or
// -1 when it never is.
struct transfer_keeper {
    long (*call)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

// Writes all count bytes, each write going on where the last one stopped.
// fd must be non-blocking: every write first waits in poll until the pipe
// takes bytes, calling the keeper (when there is one) whenever it is due,
// so that only the poll ever sleeps. An interrupted poll is waited again
// without limit, since the application's signals are no failure of ours;
// an interrupted write is repeated up to five more times in a row, the
// count starting afresh after any progress. False on any other failure.
bool write_all(int fd, const unsigned char* bytes, std::size_t count,
               const transfer_keeper& keeper = {}) noexcept;

// Reads exactly count bytes under the same rules. End of input before they
// are complete is a failure.
bool read_exact(int fd, unsigned char* bytes, std::size_t count,
                const transfer_keeper& keeper = {}) noexcept;

}  // namespace vexlo
