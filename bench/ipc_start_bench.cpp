// An uncached request (the cache stage bypassed with VEXLO_INT_TEST_MODE)
// through a copy of the shared library, answered once by our vexlo-ipc and
// once by the minimal C answerer, side by side in one run. Prints the
// ratio of their best mean times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench_layout.h"

namespace {

vexlo_bench::installation& the_installation() {
    static vexlo_bench::installation instance;
    return instance;
}

double mean_ms[2];

void run_requests(benchmark::State& state, const char* program, int slot) {
    vexlo_bench::installation& install = the_installation();
    if (!install.request) {
        state.SkipWithError("the library copy could not be loaded");
        return;
    }
    install.install_program(program);
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", install.dir.c_str(), 1);
    ::setenv("VEXLO_GRANTS_FILE", (install.dir + "/grants").c_str(), 1);
    ::setenv("VEXLO_INT_TEST_MODE", "", 1);
    const vexlo_request request{"bench.capability", "bench-host", 0, nullptr, 0};
    vexlo_bench::time_granted_requests(state, install, request, "the request was not granted",
                                       mean_ms[slot]);
}

void BM_UncachedRequestOurVexloIpc(benchmark::State& state) {
    run_requests(state, VEXLO_IPC_PROGRAM, 0);
}

void BM_UncachedRequestMinimalAnswerer(benchmark::State& state) {
    run_requests(state, MINIMAL_ANSWERER, 1);
}

BENCHMARK(BM_UncachedRequestOurVexloIpc)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_UncachedRequestMinimalAnswerer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (mean_ms[0] > 0 && mean_ms[1] > 0)
        std::printf(
            "uncached request: vexlo-ipc %.3f ms, minimal answerer %.3f ms, ratio %.2fx (goal <= "
            "1.3x)\n",
            mean_ms[0], mean_ms[1], mean_ms[0] / mean_ms[1]);
    return 0;
}
