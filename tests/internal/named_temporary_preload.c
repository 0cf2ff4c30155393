/* Preloaded into vexlo-ipc by a test: O_TMPFILE is refused, as on a file
 * system without it, and getrandom fills call n with the byte n - 1, so the
 * random temporary names come in a known order (AAAAAA, BBBBBB, ...) that
 * the test can plant links at. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>

static unsigned char next_byte;

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    (void)flags;
    memset(buffer, next_byte++, length);
    return (ssize_t)length;
}

typedef int (*openat_function)(int, const char*, int, ...);

static int refusing_openat(const char* real_name, int dirfd, const char* path, int flags,
                           mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    openat_function real;
    *(void**)&real = dlsym(RTLD_NEXT, real_name);
    return real(dirfd, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    return refusing_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    return refusing_openat("openat64", dirfd, path, flags, mode);
}
