// Regular files: the type test, and opening a file for reading only when it
// is one.
#pragma once

#include <sys/stat.h>

#include "unique_fd.h"

namespace vexlo {

// True when stat (following symbolic links) succeeds and reports a regular
// file.
bool is_regular_file(const char* path) noexcept;

// How a file that must be regular is opened.
enum class regular_open_mode {
    // One open for reading, non-blocking so that a FIFO cannot hold it, its
    // type checked on the descriptor. A device's open still runs its driver.
    non_blocking,
    // The type is checked on a descriptor whose open touches nothing but the
    // name (O_PATH), and only a regular file is then opened for reading,
    // through /proc/self/fd. Where /proc is missing, as non_blocking.
    without_side_effects,
};

// without_side_effects in a process that runs with more privileges than its
// invoker (AT_SECURE: setuid, setgid, file capabilities), whose invoker could
// otherwise have it open her choice of device; non_blocking elsewhere, where
// the open could do nothing the invoker cannot do herself. The O_PATH open
// and the reopen through /proc cost more than a plain open, fstat, read and
// close together: a quarter of a cache hit more, paid only where needed.
constexpr regular_open_mode open_mode_for(bool privileged) noexcept {
    return privileged ? regular_open_mode::without_side_effects : regular_open_mode::non_blocking;
}

enum class regular_open { opened, not_regular, failed };

struct regular_file_open {
    regular_open outcome = regular_open::failed;
    unique_fd fd;         // open for reading when opened
    struct stat info {};  // the file's status when opened or not_regular
};

// Opens path, relative to the directory open at `directory` (or AT_FDCWD),
// following links. Each open is tried up to `attempts` times while it fails
// with EINTR.
regular_file_open open_regular_file(int directory, const char* path, regular_open_mode mode,
                                    int attempts = 1) noexcept;

}  // namespace vexlo
