#include "cache/lock_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cache/lock_staleness.h"
#include "cache/request_lock.h"

namespace vexlo {
namespace {

constexpr std::uint32_t removal_events =
    IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

bool still_there(int directory, const char* name, const struct stat& held) noexcept {
    struct stat now;
    return ::fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, held);
}

enum class poll_end { removed, interrupted, elapsed };

// Looks at the lock every lock_poll_microseconds until monotonic time
// `until`: removed once it is gone or another file bears its name.
poll_end poll_lock(int directory, const char* name, const struct stat& held, long long until,
                   bool resume) noexcept {
    const struct timespec pause = {0, lock_poll_microseconds * 1000L};
    while (monotonic_milliseconds() < until) {
        if (::nanosleep(&pause, nullptr) != 0) {
            // Unless resumed, a wait cut short by a signal ends, as the
            // sleep does.
            if (!resume) return poll_end::interrupted;
            continue;
        }
        if (!still_there(directory, name, held)) return poll_end::removed;
    }
    return poll_end::elapsed;
}

// Sleeps until monotonic time `until`: one sleep, or, resumed, as many as
// the signals make it take.
void sleep_until(long long until, bool resume) noexcept {
    for (;;) {
        const long long left = until - monotonic_milliseconds();
        if (left <= 0) return;
        sleep_milliseconds(static_cast<long>(left));
        if (!resume) return;
    }
}

}  // namespace

bool lock_watch::add_watch(int directory) noexcept {
    if (!inotify_) inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return false;
    // Events of an earlier pass say nothing about the lock as it is now; the
    // watch from that pass stays in place meanwhile.
    drain_events(inotify_.get(), "");
    // The directory we hold, not whatever its path leads to now.
    char own[40];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", directory);
    return ::inotify_add_watch(inotify_.get(), own, removal_events) >= 0;
}

void lock_watch::watch(int directory, const char* /*name*/) noexcept {
    const bool polling =
        first_wait_ms_ < 0 || monotonic_milliseconds() - first_wait_ms_ < lock_polling_milliseconds;
    watching_ = !polling && add_watch(directory);
}

lock_wait_end lock_watch::wait(int directory, const char* name, long milliseconds) noexcept {
    const long long start = monotonic_milliseconds();
    if (first_wait_ms_ < 0) first_wait_ms_ = start;
    const long long deadline = start + milliseconds;
    const long long polling_ends = first_wait_ms_ + lock_polling_milliseconds;
    if (start < polling_ends) {
        struct stat held;
        if (::fstatat(directory, name, &held, AT_SYMLINK_NOFOLLOW) != 0)
            return lock_wait_end::removed;
        switch (poll_lock(directory, name, held, deadline < polling_ends ? deadline : polling_ends,
                          resume_)) {
            case poll_end::removed:
                return lock_wait_end::removed;
            case poll_end::interrupted:
                return lock_wait_end::timed_out;
            case poll_end::elapsed:
                break;
        }
        if (monotonic_milliseconds() >= deadline) return lock_wait_end::timed_out;
        // The rest of this wait goes by the watch, and a removal between the
        // last look and the watch is caught by one more look.
        watching_ = add_watch(directory);
        if (!still_there(directory, name, held)) return lock_wait_end::removed;
    }
    if (!watching_) {
        sleep_until(deadline, resume_);
        return lock_wait_end::slept;
    }
    for (;;) {
        const long long left = deadline - monotonic_milliseconds();
        if (left <= 0) return lock_wait_end::timed_out;
        struct pollfd ready = {inotify_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0) {
            if (errno == EINTR) {
                if (resume_) continue;
                return lock_wait_end::timed_out;  // as with the sleep
            }
            sleep_until(deadline, resume_);
            return lock_wait_end::slept;
        }
        if (polled > 0 && drain_events(inotify_.get(), name)) return lock_wait_end::removed;
    }
}

}  // namespace vexlo
