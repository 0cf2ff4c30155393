#include "pipe_transfer.h"

#include <unistd.h>

#include "eintr.h"

namespace vexlo {

bool write_all(int fd, const unsigned char* bytes, std::size_t count) noexcept {
    while (count > 0) {
        ssize_t written = retry_on_eintr(eintr_attempts, [&] { return ::write(fd, bytes, count); });
        // A pipe write of a non-zero count never returns 0; treat it as a
        // failure rather than spin on it.
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool read_exact(int fd, unsigned char* bytes, std::size_t count) noexcept {
    while (count > 0) {
        ssize_t got = retry_on_eintr(eintr_attempts, [&] { return ::read(fd, bytes, count); });
        if (got <= 0) return false;  // failure, or end of input too early
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace vexlo
