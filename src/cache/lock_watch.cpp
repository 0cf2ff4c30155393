#include "cache/lock_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cache/lock_staleness.h"
#include "cache/request_lock.h"

namespace vexlo {
namespace {

constexpr std::size_t directory_limit = 10000;
constexpr std::uint32_t removal_events =
    IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

const char* file_name(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// True when the queued events say that `name`, or the directory itself, is
// gone; a full queue may have lost that event, so it counts too.
bool drain_events(int fd, const char* name) noexcept {
    alignas(struct inotify_event) char buffer[4096];
    bool removed = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return removed;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                removed = true;
            else if (event->len > 0 && std::strcmp(event->name, name) == 0)
                removed = true;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looks at lock_path every lock_poll_microseconds for at most
// `milliseconds`: removed once it is gone or another file bears its name.
lock_wait_end poll_lock(const char* lock_path, long milliseconds) noexcept {
    struct stat held;
    if (::fstatat(AT_FDCWD, lock_path, &held, AT_SYMLINK_NOFOLLOW) != 0)
        return lock_wait_end::removed;
    const long long deadline = monotonic_milliseconds() + milliseconds;
    const struct timespec pause = {0, lock_poll_microseconds * 1000L};
    do {
        // A wait cut short by a signal is not resumed, as with the sleep.
        if (::nanosleep(&pause, nullptr) != 0) return lock_wait_end::timed_out;
        struct stat now;
        if (::fstatat(AT_FDCWD, lock_path, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, held))
            return lock_wait_end::removed;
    } while (monotonic_milliseconds() < deadline);
    return lock_wait_end::timed_out;
}

}  // namespace

void lock_watch::watch(const char* lock_path) noexcept {
    watching_ = false;
    polling_ =
        first_wait_ms_ < 0 || monotonic_milliseconds() - first_wait_ms_ < lock_polling_milliseconds;
    if (polling_) return;
    const char* name = file_name(lock_path);
    const std::size_t directory_length = static_cast<std::size_t>(name - lock_path);
    if (directory_length == 0 || directory_length >= directory_limit) return;
    if (!inotify_) inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return;
    // Events of an earlier pass say nothing about the lock as it is now; the
    // watch from that pass stays in place meanwhile.
    drain_events(inotify_.get(), "");
    char directory[directory_limit];
    std::memcpy(directory, lock_path, directory_length - 1);
    directory[directory_length - 1] = '\0';
    watching_ = ::inotify_add_watch(inotify_.get(), directory, removal_events) >= 0;
}

lock_wait_end lock_watch::wait(const char* lock_path, long milliseconds) noexcept {
    if (first_wait_ms_ < 0) first_wait_ms_ = monotonic_milliseconds();
    if (polling_) return poll_lock(lock_path, milliseconds);
    if (!watching_) {
        sleep_milliseconds(milliseconds);
        return lock_wait_end::slept;
    }
    const char* name = file_name(lock_path);
    const long long deadline = monotonic_milliseconds() + milliseconds;
    for (;;) {
        const long long left = deadline - monotonic_milliseconds();
        if (left <= 0) return lock_wait_end::timed_out;
        struct pollfd ready = {inotify_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0) {
            // A wait cut short by a signal is not resumed, as with the sleep.
            if (errno == EINTR) return lock_wait_end::timed_out;
            sleep_milliseconds(static_cast<long>(left));
            return lock_wait_end::slept;
        }
        if (polled > 0 && drain_events(inotify_.get(), name)) return lock_wait_end::removed;
    }
}

}  // namespace vexlo
