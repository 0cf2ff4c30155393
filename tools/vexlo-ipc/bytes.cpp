#include "bytes.h"

#include <cerrno>

#include "raw_calls.h"

namespace vexlo_ipc {

bool write_all(int fd, const char* bytes, std::size_t count) noexcept {
    std::size_t at = 0;
    while (at < count) {
        // Leaves errno alone: the deadline's watcher writes its answer
        // with it too.
        const long written = raw::write(fd, bytes + at, count - at);
        if (written == -EINTR) continue;
        if (written <= 0) return false;
        at += static_cast<std::size_t>(written);
    }
    return true;
}

std::size_t decimal(char* buffer, unsigned long long value) noexcept {
    char reversed[21];
    std::size_t length = 0;
    do {
        reversed[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < length; ++i) buffer[i] = reversed[length - 1 - i];
    buffer[length] = '\0';
    return length;
}

}  // namespace vexlo_ipc
