// Run by the lock tests, often with its wall clock shifted by a preloaded
// shim: one run of the cache stage for TEXT_A (no data) under the cache
// root that VEXLO_CACHED_LICENSES_LOCATION names.
//
//   lock_probe TEXT_A
//
// Before each wait on a live lock it writes one byte to descriptor 3 and
// reads the test's reply, so that the test, as the holder, acts between two
// looks at the lock; then it waits for real. A probe that loses its holder
// prints "lost the holder" and ends with status 3 at once, since its waits
// would then test nothing. Otherwise it prints
// "answered=N lock=held|none attempts=N breaks=N sleeps=N renewed=N".
#include <unistd.h>

#include <cstdio>

#include "cache/cache_stage.h"
#include "cache/request_lock.h"
#include "front/result.h"

namespace {

constexpr int channel = 3;

vexlo::lock_wait_end wait_for_the_test(void*, vexlo::lock_watch& watch, int directory,
                                       const char* name) noexcept {
    char byte = 'w';
    if (::write(channel, &byte, 1) != 1 || ::read(channel, &byte, 1) != 1) {
        std::printf("lost the holder");
        std::fflush(stdout);
        ::_exit(3);
    }
    return watch.wait(directory, name, vexlo::lock_wait_milliseconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    vexlo_result answer{};
    vexlo::held_lock lock;
    vexlo::lock_wait_counts counts;
    const bool answered = vexlo::cache_stage(argv[1], nullptr, 0, &answer, lock,
                                             {wait_for_the_test, nullptr}, counts);
    if (answered) vexlo::release_result(answer);
    std::printf("answered=%d lock=%s attempts=%d breaks=%d sleeps=%d renewed=%d", answered ? 1 : 0,
                lock.held() ? "held" : "none", counts.lock_attempts, counts.breaks, counts.sleeps,
                counts.renewed);
    std::fflush(stdout);
    // Without releasing the lock: the test looks at what the probe took.
    ::_exit(0);
}
