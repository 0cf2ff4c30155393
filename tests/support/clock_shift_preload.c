/* Preloaded into a process to shift its wall clock by VEXLO_TEST_CLOCK_SHIFT
 * seconds (signed) against the dates the kernel gives files, as a file
 * server whose clock differs from the host's would date them. Only the wall
 * clock moves: CLOCK_MONOTONIC and the other clocks stay as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_function)(clockid_t, struct timespec*);
typedef int (*gettimeofday_function)(struct timeval*, void*);

static long shift;
static clock_gettime_function real_clock_gettime;
static gettimeofday_function real_gettimeofday;

__attribute__((constructor)) static void read_shift(void) {
    const char* text = getenv("VEXLO_TEST_CLOCK_SHIFT");
    if (text) shift = strtol(text, NULL, 10);
    *(void**)&real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
    *(void**)&real_gettimeofday = dlsym(RTLD_NEXT, "gettimeofday");
}

int clock_gettime(clockid_t id, struct timespec* now) {
    const int got = real_clock_gettime(id, now);
    if (got == 0 && id == CLOCK_REALTIME) now->tv_sec += shift;
    return got;
}

int gettimeofday(struct timeval* now, void* zone) {
    const int got = real_gettimeofday(now, zone);
    if (got == 0) now->tv_sec += shift;
    return got;
}

time_t time(time_t* out) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
