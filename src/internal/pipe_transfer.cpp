#include "pipe_transfer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "eintr.h"

namespace vexlo {
namespace {

// One read or write of the transfer: it waits in poll until fd is ready,
// calling the keeper each time it is due, and only then makes the call, so
// the call never blocks and a signal can only cut the poll short. A timer
// of the application's, with SA_RESTART or without, ticks through polls
// that the kernel never restarts: each is simply waited again. Only the
// read or write itself counts its interruptions. Returns what the last
// call returned.
template <class F>
ssize_t transfer_step(int fd, short events, const transfer_keeper& keeper, F&& step) noexcept {
    int interrupted = 0;
    for (;;) {
        const long due_in = keeper.call ? keeper.call(keeper.context) : -1;
        struct pollfd ready = {fd, events, 0};
        const int polled = ::poll(&ready, 1, due_in < 0 ? -1 : static_cast<int>(due_in));
        if (polled < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (polled == 0) continue;  // the keeper is due
        const ssize_t done = step();
        if (done >= 0) return done;
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno != EINTR || ++interrupted == eintr_attempts) return -1;
    }
}

}  // namespace

bool write_all(int fd, const unsigned char* bytes, std::size_t count,
               const transfer_keeper& keeper) noexcept {
    while (count > 0) {
        const ssize_t written =
            transfer_step(fd, POLLOUT, keeper, [&] { return ::write(fd, bytes, count); });
        // A pipe write of a non-zero count never returns 0; treat it as a
        // failure rather than spin on it.
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool read_exact(int fd, unsigned char* bytes, std::size_t count,
                const transfer_keeper& keeper) noexcept {
    while (count > 0) {
        const ssize_t got =
            transfer_step(fd, POLLIN, keeper, [&] { return ::read(fd, bytes, count); });
        if (got <= 0) return false;  // failure, or end of input too early
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace vexlo
