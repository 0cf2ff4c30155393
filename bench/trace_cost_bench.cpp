// A cache hit through a copy of the shared library with VEXLO_TRACE unset,
// and with the trace going to a standard error that is /dev/null. With VEXLO_BASELINE_LIBRARY
// naming a libvexlo.so built without the trace, the same hit through it too, in the same run, as
// the floor the unset case is held to.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_layout.h"

namespace {

const char* const text_a = "bench.capability";

struct library_copy {
    vexlo_bench::request_function request = nullptr;
    vexlo_bench::cleanup_function cleanup = nullptr;
};

// The installation, with a fresh entry for the request in its cache.
vexlo_bench::installation& installed() {
    static vexlo_bench::installation at;
    static bool ready = false;
    if (!ready) {
        at.cache_answer(text_a, "granted");
        ready = true;
    }
    return at;
}

void hits(benchmark::State& state, const library_copy& library) {
    const vexlo_request request{text_a, "bench", 1, nullptr, 0};
    for (auto _ : state) {
        const vexlo_result result = library.request(request);
        const bool hit = result.status == 0 && result.body_size == 7;
        library.cleanup(result);
        if (!hit) {
            state.SkipWithError("no cache hit");
            return;
        }
    }
}

void BM_CacheHitTraceUnset(benchmark::State& state) {
    vexlo_bench::installation& at = installed();
    ::unsetenv("VEXLO_TRACE");
    hits(state, {at.request, at.cleanup});
}

// Every line formatted and written, to a standard error that discards it: a
// trace file must be a regular file, and one would grow without end here.
void BM_CacheHitTraceToDevNull(benchmark::State& state) {
    vexlo_bench::installation& at = installed();
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0 || ::dup2(null, 2) < 0) {
        state.SkipWithError("cannot send standard error to /dev/null");
        return;
    }
    ::close(null);
    ::setenv("VEXLO_TRACE", "stderr", 1);
    hits(state, {at.request, at.cleanup});
    ::unsetenv("VEXLO_TRACE");
    ::dup2(saved, 2);
    ::close(saved);
}

void BM_CacheHitLibraryWithoutTrace(benchmark::State& state) {
    const char* baseline = std::getenv("VEXLO_BASELINE_LIBRARY");
    if (!baseline || !*baseline) {
        state.SkipWithError("VEXLO_BASELINE_LIBRARY not set");
        return;
    }
    vexlo_bench::installation& at = installed();
    const std::string copy = at.dir + "/baseline/libvexlo.so";
    ::mkdir((at.dir + "/baseline").c_str(), 0755);
    vexlo_bench::copy_file(baseline, copy, 0755);
    void* handle = ::dlopen(copy.c_str(), RTLD_NOW);
    if (!handle) {
        state.SkipWithError("cannot load the baseline library");
        return;
    }
    ::unsetenv("VEXLO_TRACE");
    hits(state,
         {reinterpret_cast<vexlo_bench::request_function>(
              ::dlsym(handle, "vexlo_request_capabilities")),
          reinterpret_cast<vexlo_bench::cleanup_function>(::dlsym(handle, "vexlo_cleanup"))});
}

BENCHMARK(BM_CacheHitLibraryWithoutTrace)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_CacheHitTraceUnset)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_CacheHitTraceToDevNull)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace
