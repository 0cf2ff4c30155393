#include "request_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "eintr.h"
#include "unique_fd.h"

namespace vexlo {

lock_creation create_lock_file(const char* path) noexcept {
    unique_fd fd(retry_on_eintr(eintr_attempts, [path] {
        return ::open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }));
    if (fd) return lock_creation::created;
    return errno == EEXIST ? lock_creation::exists : lock_creation::failed;
}

existing_lock check_existing_lock(const char* path, std::time_t now) noexcept {
    struct stat info;
    if (::stat(path, &info) != 0) return existing_lock::gone;
    // A lock dated more than a second ahead of the clock is stale too: it
    // would otherwise hold every waiter off until the clock caught up.
    if (info.st_mtime >= now - 1 && info.st_mtime <= now + 1) return existing_lock::live;
    // Another waiter may remove the same stale lock at the same moment;
    // either way it is gone, so the outcome is not looked at. unlink, not
    // remove: a directory someone put in the lock's place is never removed.
    ::unlink(path);
    return existing_lock::broken;
}

void sleep_milliseconds(long milliseconds) noexcept {
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = milliseconds % 1000 * 1000000L;
    ::nanosleep(&pause, nullptr);
}

}  // namespace vexlo
