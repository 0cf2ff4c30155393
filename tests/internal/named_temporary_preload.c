/* Preloaded into vexlo-ipc by a test: O_TMPFILE is refused, as on a file
 * system without it, and getrandom fills call n with the byte n - 1, so the
 * random temporary names come in a known order (AAAAAA, BBBBBB, ...) that
 * the test can plant links at.
 *
 * With VEXLO_TEST_NAME_TAKEN set, another vexlo-ipc takes the temporary's
 * name the instant it is published: a file of its own ("another's") appears
 * under that name right after the rename, or replaces it right after the
 * link. With VEXLO_TEST_NO_RENAME_FLAG set, rename with flags fails as on a
 * file system without RENAME_NOREPLACE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h> /* renameat */
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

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

/* Another's file under `name` in `directory`, replacing whatever is there. */
static void take_name(int directory, const char* name) {
    static const char other[] = ".another-s-file";
    const int fd = (int)syscall(SYS_openat, directory, other, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    (void)!write(fd, "another's", 9);
    close(fd);
    renameat(directory, other, directory, name);
}

typedef int (*renameat2_function)(int, const char*, int, const char*, unsigned int);
typedef int (*linkat_function)(int, const char*, int, const char*, int);

int renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name,
              unsigned int flags) {
    if (flags != 0 && getenv("VEXLO_TEST_NO_RENAME_FLAG")) {
        errno = EINVAL;
        return -1;
    }
    renameat2_function real;
    *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
    const int renamed = real(old_directory, old_name, new_directory, new_name, flags);
    if (renamed == 0 && getenv("VEXLO_TEST_NAME_TAKEN")) take_name(old_directory, old_name);
    return renamed;
}

int linkat(int old_directory, const char* old_name, int new_directory, const char* new_name,
           int flags) {
    linkat_function real;
    *(void**)&real = dlsym(RTLD_NEXT, "linkat");
    const int linked = real(old_directory, old_name, new_directory, new_name, flags);
    if (linked == 0 && getenv("VEXLO_TEST_NAME_TAKEN")) take_name(old_directory, old_name);
    return linked;
}
