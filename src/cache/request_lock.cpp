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

existing_lock check_existing_lock(const char* path, std::time_t now, long long monotonic_ms,
                                  lock_sighting& sighting) noexcept {
    struct stat info;
    if (::fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        sighting = lock_sighting{};
        return existing_lock::gone;
    }
    const lock_age age = judge_lock(info, now, monotonic_ms, sighting);
    if (age == lock_age::live) return existing_lock::live;
    // Another waiter may remove the same stale lock at the same moment;
    // either way it is gone, so the outcome is not looked at. unlink, not
    // remove: a directory someone put in the lock's place is never removed,
    // and a link is removed itself, never its target.
    ::unlink(path);
    return age == lock_age::far_dated ? existing_lock::broken_far_dated
                                      : existing_lock::broken_unchanged;
}

void sleep_milliseconds(long milliseconds) noexcept {
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = milliseconds % 1000 * 1000000L;
    ::nanosleep(&pause, nullptr);
}

}  // namespace vexlo
