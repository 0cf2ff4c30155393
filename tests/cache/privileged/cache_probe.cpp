// Run setuid by the tests: the trace and one pass of the cache stage, as a
// privileged program that has libvexlo's code in it would meet them.
//
//   cache_probe HOME TEXT_A
//
// The password database is replaced by HOME, so that the real user's cache
// root lies in the test's own directory. Prints
// "secure=N trace=on|off answered=N BODY".
#include <pwd.h>
#include <sys/auxv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache/cache_stage.h"
#include "front/result.h"
#include "trace.h"

namespace {
const char* fake_home = nullptr;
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
    if (argc != 3) return 2;
    fake_home = argv[1];
    vexlo::unique_fd trace_file;
    const bool traced = vexlo::open_trace(trace_file).fd >= 0;
    vexlo_result answer{};
    char lock_path[vexlo::lock_path_size];
    const bool answered = vexlo::cache_stage(argv[2], nullptr, 0, &answer, lock_path);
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
