/*
 * Defines open, fopen, readlink, stat, read and write and some of their variants under the C
 * library's own names, so that calls bound to these definitions meet a rule check first. A test
 * arms a rule for one kind of call, and a matching call then either fails with EINTR or goes on to
 * the next definition of the same name, found through dlsym. The rules are plain globals of the
 * process, so a forked child works on its own copy and its attempts have to be read there.
 */
#include "eintr_interposer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace eintr_fault {
namespace {

struct rule {
    bool armed = false;
    char path_part[256] = {};
    int interruptions_left = 0;
    int attempts = 0;
};

// One rule for each kind of call, indexed by the enum's value; count_ serves only as the size, so
// it must stay last.
rule rules[static_cast<int>(call::count_)];

rule& rule_of(call which) { return rules[static_cast<int>(which)]; }

// True when this call is to fail with EINTR.
bool interrupted(call which, const char* path) {
    // An attempt is counted before the decision to fail it. With five interruptions set, attempts
    // 1 to 5 fail and the sixth goes through, leaving attempts at 6. An empty path_part is found
    // in every path, so it matches them all.
    rule& r = rule_of(which);
    if (!r.armed || !path || !std::strstr(path, r.path_part)) return false;
    ++r.attempts;
    if (r.interruptions_left == 0) return false;
    --r.interruptions_left;
    errno = EINTR;
    return true;
}

template <class F>
F next(const char* name) {
    // RTLD_NEXT searches the objects after this one; a plain lookup could find the replacement
    // itself and recurse without end.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Descriptors 0 to 2 are left out so that a test whose standard streams are pipes can still use
// them. A descriptor that fstat rejects counts as no pipe.
bool on_a_pipe(int fd) {
    struct stat info;
    return fd > 2 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

// Replaces the earlier rule of this kind and restarts its count. A null path_part becomes empty,
// and one longer than 255 characters is cut to fit.
void interrupt(call which, const char* path_part, int times) noexcept {
    rule& r = rule_of(which);
    std::snprintf(r.path_part, sizeof r.path_part, "%s", path_part ? path_part : "");
    r.interruptions_left = times;
    r.attempts = 0;
    r.armed = true;
}

int attempts(call which) noexcept { return rule_of(which).attempts; }

// Also sets the attempt counts back to zero, so they must be read before this is called.
void clear() noexcept {
    for (rule& r : rules) r = rule{};
}

}  // namespace eintr_fault

using eintr_fault::call;
using eintr_fault::interrupted;

extern "C" {

namespace {

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (interrupted(call::open, path)) return -1;
    // Looked up once, at the first call that is not interrupted, and kept for later calls.
    static auto real = eintr_fault::next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

// Shares one rule and one count with open, openat and openat64, so a rule holds whichever of the
// four the caller uses.
int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (interrupted(call::open, path)) return -1;
    static auto real = eintr_fault::next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (interrupted(call::open, path)) return -1;
    static auto real = eintr_fault::next<int (*)(int, const char*, int, ...)>("openat");
    return real(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (interrupted(call::open, path)) return -1;
    static auto real = eintr_fault::next<int (*)(int, const char*, int, ...)>("openat64");
    return real(directory, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    if (interrupted(call::fopen, path)) return nullptr;
    static auto real = eintr_fault::next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (interrupted(call::fopen, path)) return nullptr;
    static auto real = eintr_fault::next<FILE* (*)(const char*, const char*)>("fopen64");
    return real(path, mode);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    if (interrupted(call::readlink, path)) return -1;
    static auto real = eintr_fault::next<ssize_t (*)(const char*, char*, size_t)>("readlink");
    return real(path, buffer, size);
}

int stat(const char* path, struct stat* info) {
    if (interrupted(call::stat, path)) return -1;
    static auto real = eintr_fault::next<int (*)(const char*, struct stat*)>("stat");
    return real(path, info);
}

ssize_t read(int fd, void* buffer, size_t size) {
    // The armed test comes first, which spares calls without a rule the extra fstat. The empty
    // path given to interrupted matches only an empty path_part.
    if (eintr_fault::rule_of(call::read).armed && eintr_fault::on_a_pipe(fd) &&
        interrupted(call::read, ""))
        return -1;
    static auto real = eintr_fault::next<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (eintr_fault::rule_of(call::write).armed && eintr_fault::on_a_pipe(fd) &&
        interrupted(call::write, ""))
        return -1;
    static auto real = eintr_fault::next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buffer, size);
}

}  // extern "C"
