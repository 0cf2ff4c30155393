// Giving a forked child its standard descriptors before it runs a program.
// In a test started with one of them closed, a pipe end that pipe2 made
// close-on-exec may already be descriptor 0, 1 or 2; dup2 onto itself
// changes nothing, and exec would close it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace vexlo_test {

// Makes `fd` the descriptor `target`, open across exec.
inline bool set_child_descriptor(int fd, int target) {
    if (fd != target) return ::dup2(fd, target) == target;
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

}  // namespace vexlo_test
