#include "request_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "eintr.h"

namespace vexlo {

lock_creation_outcome create_lock_file(int directory, const char* name) noexcept {
    lock_creation_outcome created;
    created.file.reset(retry_on_eintr(eintr_attempts, [directory, name] {
        return ::openat(directory, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    }));
    if (created.file)
        created.outcome = lock_creation::created;
    else
        created.outcome = errno == EEXIST ? lock_creation::exists : lock_creation::failed;
    return created;
}

held_lock::held_lock(unique_fd directory, heap_chars name, unique_fd file) noexcept
    : directory_(static_cast<unique_fd&&>(directory)),
      name_(static_cast<heap_chars&&>(name)),
      file_(static_cast<unique_fd&&>(file)),
      redated_ms_(monotonic_milliseconds()) {}

held_lock& held_lock::operator=(held_lock&& other) noexcept {
    if (this != &other) {
        release();
        directory_ = static_cast<unique_fd&&>(other.directory_);
        name_ = static_cast<heap_chars&&>(other.name_);
        file_ = static_cast<unique_fd&&>(other.file_);
        redated_ms_ = other.redated_ms_;
    }
    return *this;
}

long held_lock::keep_alive() noexcept {
    if (!file_) return -1;
    const long long now = monotonic_milliseconds();
    if (now - redated_ms_ >= lock_redating_milliseconds) {
        // The descriptor is the lock we made, whatever bears its name now.
        ::futimens(file_.get(), nullptr);
        redated_ms_ = now;
    }
    const long long due_in = redated_ms_ + lock_redating_milliseconds - now;
    return due_in > 0 ? static_cast<long>(due_in) : 1;
}

void held_lock::release() noexcept {
    if (!file_) return;
    struct stat ours;
    struct stat named;
    // Another waiter may break the lock between the look and the removal;
    // the removal is then of its lock, as it always was before the check.
    if (::fstat(file_.get(), &ours) == 0 &&
        ::fstatat(directory_.get(), name_.get(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
        ::unlinkat(directory_.get(), name_.get(), 0);
    file_.reset();
    directory_.reset();
    name_.reset();
}

existing_lock check_existing_lock(int directory, const char* name, std::time_t now,
                                  long long monotonic_ms, lock_sighting& sighting) noexcept {
    struct stat info;
    if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        sighting = lock_sighting{};
        return existing_lock::gone;
    }
    const lock_age age = judge_lock(info, now, monotonic_ms, sighting);
    if (age == lock_age::live) return existing_lock::live;
    // Another waiter may remove the same stale lock at the same moment;
    // either way it is gone, so the outcome is not looked at. unlinkat
    // without AT_REMOVEDIR: a directory someone put in the lock's place is
    // never removed, and a link is removed itself, never its target.
    ::unlinkat(directory, name, 0);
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
