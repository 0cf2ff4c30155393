/*
 * Opens a path for reading only if it leads to a regular file, and reports the outcome together
 * with the file's stat data. The type is checked on a descriptor, not on the name, so the check
 * and the later reads concern the same file.
 */
#include "regular_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "eintr.h"

namespace vexlo {

bool is_regular_file(const char* path) noexcept {
    struct stat info;
    // stat follows symbolic links, and a failing stat counts as not regular.
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

regular_file_open open_regular_file(int directory, const char* path, regular_open_mode mode,
                                    int attempts) noexcept {
    regular_file_open file;
    if (mode == regular_open_mode::without_side_effects) {
        // O_PATH only locates the file, so a FIFO or device is recognised without being opened for
        // reading. The handle must stay open until the reopening below is done.
        const unique_fd handle(retry_on_eintr(
            attempts, [&] { return ::openat(directory, path, O_PATH | O_CLOEXEC); }));
        if (!handle || ::fstat(handle.get(), &file.info) != 0) return file;
        if (!S_ISREG(file.info.st_mode)) {
            file.outcome = regular_open::not_regular;
            return file;
        }
        // The same file, whatever the name has meanwhile become.
        char reopen_path[32];
        std::snprintf(reopen_path, sizeof reopen_path, "/proc/self/fd/%d", handle.get());
        file.fd.reset(
            retry_on_eintr(attempts, [&] { return ::open(reopen_path, O_RDONLY | O_CLOEXEC); }));
        if (file.fd) {
            file.outcome = regular_open::opened;
            return file;
        }
        if (errno != ENOENT) return file;
        // No /proc mounted: by name, as a non-blocking open.
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    file.fd.reset(retry_on_eintr(
        attempts, [&] { return ::openat(directory, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!file.fd) return file;
    if (::fstat(file.fd.get(), &file.info) != 0) {
        file.fd.reset();
        return file;
    }
    if (!S_ISREG(file.info.st_mode)) {
        file.fd.reset();
        file.outcome = regular_open::not_regular;
        return file;
    }
    file.outcome = regular_open::opened;
    return file;
}

}  // namespace vexlo
