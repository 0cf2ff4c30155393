// Run setuid by the tests: the trace and one pass of the cache stage, as a
// privileged program that has libvexlo's code in it would meet them.
//
//   cache_probe HOME TEXT_A [ENTRY SWAP]
//   cache_probe --external-library-file PATH
//
// The password database is replaced by HOME, so that the real user's cache
// root lies in the test's own directory. With ENTRY and SWAP, the name SWAP
// is renamed over ENTRY right after the first open or stat of ENTRY: the
// invoker winning the race between the look at an entry and its reading.
// Prints "secure=N trace=on|off answered=N BODY". The second form reads
// PATH as vexlo.ext and prints "secure=N ERROR".
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cache/cache_stage.h"
#include "external/external_library_file.h"
#include "front/result.h"
#include "trace.h"

namespace {

const char* fake_home = nullptr;
const char* swapped_entry = nullptr;  // its last component, once more
const char* swap_source = nullptr;

// After the first call that names the entry, by its path or by its name
// relative to a directory.
void swap_after(const char* path) {
    if (!swapped_entry || !path) return;
    const char* name = std::strrchr(swapped_entry, '/');
    if (std::strcmp(path, swapped_entry) != 0 && (!name || std::strcmp(path, name + 1) != 0))
        return;
    std::rename(swap_source, swapped_entry);
    swapped_entry = nullptr;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    const int fd = real(path, flags, mode);
    swap_after(path);
    return fd;
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    const int fd = real(directory, path, flags, mode);
    swap_after(path);
    return fd;
}

extern "C" int stat(const char* path, struct stat* info) {
    static auto real = next<int (*)(const char*, struct stat*)>("stat");
    const int result = real(path, info);
    swap_after(path);
    return result;
}

// Stands in for the C library's: every user's home is the one given.
extern "C" int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size,
                          struct passwd** found) {
    std::memset(entry, 0, sizeof *entry);
    if (std::strlen(fake_home) + 1 > size) return ERANGE;
    std::strcpy(buffer, fake_home);
    entry->pw_dir = buffer;
    entry->pw_uid = uid;
    *found = entry;
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--external-library-file") == 0) {
        const vexlo::external_library_choice choice = vexlo::read_external_library_file(
            argv[2], vexlo::open_mode_for(::getauxval(AT_SECURE) != 0));
        std::printf("secure=%lu %s", ::getauxval(AT_SECURE),
                    choice.error ? choice.error.get() : "(no error)");
        std::fflush(stdout);
        return 0;
    }
    if (argc != 3 && argc != 5) return 2;
    fake_home = argv[1];
    if (argc == 5) {
        swapped_entry = argv[3];
        swap_source = argv[4];
    }
    vexlo::unique_fd trace_file;
    const bool traced = vexlo::open_trace(trace_file).fd >= 0;
    vexlo_result answer{};
    vexlo::held_lock lock;
    // Privileged as the library's entry would find it.
    vexlo::request_context context;
    context.privileged = ::getauxval(AT_SECURE) != 0;
    const bool answered = vexlo::cache_stage(argv[2], nullptr, 0, &answer, lock, context);
    std::printf("secure=%lu trace=%s answered=%d %.*s", ::getauxval(AT_SECURE),
                traced ? "on" : "off", answered ? 1 : 0,
                answered && answer.body ? static_cast<int>(answer.body_size) : 0,
                answered && answer.body ? static_cast<const char*>(answer.body) : "");
    if (answered) vexlo::release_result(answer);
    // Out before anything at exit can fail: a sanitizer's leak check cannot
    // run in a setuid process.
    std::fflush(stdout);
    return 0;
}
