// System calls made directly, their result read as it comes back: the call's
// value, or minus its error number. errno is never touched. The deadline's
// watcher runs on the main flow's thread storage, errno included, so all
// it does goes through these, and so does whatever the main flow shares
// with it: neither ever tests an errno the other set.
//
// On an architecture without its instruction written out here, they are
// the C library's calls, and the watcher is a thread with an errno of its
// own (calls_touch_no_errno says which).
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>  // renameat
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vexlo_ipc::raw {

#if defined(__x86_64__) || defined(__aarch64__)
inline constexpr bool calls_touch_no_errno = true;
#else
inline constexpr bool calls_touch_no_errno = false;
#endif

inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                 long f = 0) noexcept {
#if defined(__x86_64__)
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                     : "memory", "cc");
    return x0;
#else
    const long result = ::syscall(number, a, b, c, d, e, f);
    return result == -1 ? -errno : result;
#endif
}

#if defined(__x86_64__) || defined(__aarch64__)

inline long word(const void* pointer) noexcept { return reinterpret_cast<long>(pointer); }

inline int openat(int directory, const char* path, int flags, mode_t mode = 0) noexcept {
    return static_cast<int>(call(SYS_openat, directory, word(path), flags, mode));
}
inline int close(int fd) noexcept { return static_cast<int>(call(SYS_close, fd)); }
inline long write(int fd, const void* bytes, std::size_t count) noexcept {
    return call(SYS_write, fd, word(bytes), static_cast<long>(count));
}
inline int fstatat(int directory, const char* path, struct stat* out, int flags) noexcept {
    return static_cast<int>(call(SYS_newfstatat, directory, word(path), word(out), flags));
}
inline int fstat(int fd, struct stat* out) noexcept {
    return raw::fstatat(fd, "", out, AT_EMPTY_PATH);
}
inline int renameat(int from_directory, const char* from, int to_directory,
                    const char* to) noexcept {
    return static_cast<int>(
        call(SYS_renameat2, from_directory, word(from), to_directory, word(to), 0));
}
inline int unlinkat(int directory, const char* path, int flags) noexcept {
    return static_cast<int>(call(SYS_unlinkat, directory, word(path), flags));
}
inline int linkat(int from_directory, const char* from, int to_directory, const char* to,
                  int flags) noexcept {
    return static_cast<int>(
        call(SYS_linkat, from_directory, word(from), to_directory, word(to), flags));
}
inline int fchmod(int fd, mode_t mode) noexcept {
    return static_cast<int>(call(SYS_fchmod, fd, mode));
}
inline int futimens(int fd, const struct timespec times[2]) noexcept {
    return static_cast<int>(call(SYS_utimensat, fd, 0, word(times), 0));
}
inline long getrandom(void* out, std::size_t count, unsigned flags) noexcept {
    return call(SYS_getrandom, word(out), static_cast<long>(count), flags);
}
inline int clock_gettime(clockid_t clock, struct timespec* out) noexcept {
    return static_cast<int>(call(SYS_clock_gettime, clock, word(out)));
}
// Waits while `*word` holds `expected`, until woken or the absolute time
// `until` on the monotonic clock (then -ETIMEDOUT).
inline int wait_on_word(const void* word_at, std::uint32_t expected,
                        const struct timespec* until) noexcept {
    return static_cast<int>(call(SYS_futex, word(word_at), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                                 expected, word(until), 0, FUTEX_BITSET_MATCH_ANY));
}
// Wakes who waits on `*word`.
inline void wake_word(const void* word_at) noexcept {
    call(SYS_futex, word(word_at), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
}
inline int socket(int domain, int type, int protocol) noexcept {
    return static_cast<int>(call(SYS_socket, domain, type, protocol));
}
inline long sendto(int fd, const void* bytes, std::size_t count, int flags,
                   const struct sockaddr* to, socklen_t to_size) noexcept {
    return call(SYS_sendto, fd, word(bytes), static_cast<long>(count), flags, word(to), to_size);
}
inline pid_t getpid() noexcept { return static_cast<pid_t>(call(SYS_getpid)); }
inline uid_t getuid() noexcept { return static_cast<uid_t>(call(SYS_getuid)); }
inline int kill(pid_t process, int signal) noexcept {
    return static_cast<int>(call(SYS_kill, process, signal));
}

#else

inline long word(const void* pointer) noexcept { return reinterpret_cast<long>(pointer); }

// The C library's calls, their errno turned into the result.
inline long from_libc(long result) noexcept { return result == -1 ? -errno : result; }

inline int openat(int directory, const char* path, int flags, mode_t mode = 0) noexcept {
    return static_cast<int>(from_libc(::openat(directory, path, flags, mode)));
}
inline int close(int fd) noexcept { return static_cast<int>(from_libc(::close(fd))); }
inline long write(int fd, const void* bytes, std::size_t count) noexcept {
    return from_libc(::write(fd, bytes, count));
}
inline int fstatat(int directory, const char* path, struct stat* out, int flags) noexcept {
    return static_cast<int>(from_libc(::fstatat(directory, path, out, flags)));
}
inline int fstat(int fd, struct stat* out) noexcept {
    return static_cast<int>(from_libc(::fstat(fd, out)));
}
inline int renameat(int from_directory, const char* from, int to_directory,
                    const char* to) noexcept {
    return static_cast<int>(from_libc(::renameat(from_directory, from, to_directory, to)));
}
inline int unlinkat(int directory, const char* path, int flags) noexcept {
    return static_cast<int>(from_libc(::unlinkat(directory, path, flags)));
}
inline int linkat(int from_directory, const char* from, int to_directory, const char* to,
                  int flags) noexcept {
    return static_cast<int>(from_libc(::linkat(from_directory, from, to_directory, to, flags)));
}
inline int fchmod(int fd, mode_t mode) noexcept {
    return static_cast<int>(from_libc(::fchmod(fd, mode)));
}
inline int futimens(int fd, const struct timespec times[2]) noexcept {
    return static_cast<int>(from_libc(::futimens(fd, times)));
}
inline long getrandom(void* out, std::size_t count, unsigned flags) noexcept {
    return from_libc(::getrandom(out, count, flags));
}
inline int clock_gettime(clockid_t clock, struct timespec* out) noexcept {
    return static_cast<int>(from_libc(::clock_gettime(clock, out)));
}
// Without the futex call written out: the time alone ends the wait.
inline int wait_on_word(const void*, std::uint32_t, const struct timespec* until) noexcept {
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, until, nullptr) == EINTR) {
    }
    return -ETIMEDOUT;
}
inline void wake_word(const void*) noexcept {}
inline int socket(int domain, int type, int protocol) noexcept {
    return static_cast<int>(from_libc(::socket(domain, type, protocol)));
}
inline long sendto(int fd, const void* bytes, std::size_t count, int flags,
                   const struct sockaddr* to, socklen_t to_size) noexcept {
    return from_libc(::sendto(fd, bytes, count, flags, to, to_size));
}
inline pid_t getpid() noexcept { return ::getpid(); }
inline uid_t getuid() noexcept { return ::getuid(); }
inline int kill(pid_t process, int signal) noexcept {
    return static_cast<int>(from_libc(::kill(process, signal)));
}

#endif

// The wall clock's seconds, and the monotonic clock in nanoseconds.
inline time_t now() noexcept {
    struct timespec at {};
    raw::clock_gettime(CLOCK_REALTIME, &at);
    return at.tv_sec;
}
inline long long monotonic_ns() noexcept {
    struct timespec at {};
    raw::clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<long long>(at.tv_sec) * 1000000000LL + at.tv_nsec;
}

}  // namespace vexlo_ipc::raw
