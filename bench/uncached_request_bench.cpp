// An uncached request (the cache stage bypassed with VEXLO_INT_TEST_MODE):
// lookup of vexlo-ipc, its start, the exchange and the wait. Once from a
// small process, once from a process holding 2 GiB of touched memory, which
// must cost no more: starting the child must not copy the caller's page
// tables.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstring>

#include "bench_layout.h"

namespace {

// No cache/ under the root: vexlo-ipc writes no entries.
vexlo_bench::installation& the_installation() {
    static vexlo_bench::installation instance;
    static bool ready = false;
    if (!ready) {
        instance.install_program(VEXLO_IPC_PROGRAM);
        ready = true;
    }
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", instance.dir.c_str(), 1);
    ::setenv("VEXLO_GRANTS_FILE", (instance.dir + "/grants").c_str(), 1);
    ::setenv("VEXLO_INT_TEST_MODE", "", 1);
    return instance;
}

void run_requests(benchmark::State& state) {
    vexlo_bench::installation& install = the_installation();
    if (!install.request) {
        state.SkipWithError("the library copy could not be loaded");
        return;
    }
    const vexlo_request request{"bench.capability", "bench-host", 0, nullptr, 0};
    for (auto _ : state) {
        const vexlo_result result = install.request(request);
        if (result.status != 0) {
            install.cleanup(result);
            state.SkipWithError("the request was not answered");
            return;
        }
        install.cleanup(result);
    }
}

void BM_UncachedRequestSmallProcess(benchmark::State& state) { run_requests(state); }

void BM_UncachedRequestWith2GiBTouched(benchmark::State& state) {
    const std::size_t size = std::size_t{2} << 30;
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        state.SkipWithError("cannot map 2 GiB");
        return;
    }
    std::memset(memory, 1, size);  // every page present
    benchmark::DoNotOptimize(memory);
    run_requests(state);
    ::munmap(memory, size);
}

}  // namespace

BENCHMARK(BM_UncachedRequestSmallProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UncachedRequestWith2GiBTouched)->Unit(benchmark::kMillisecond)->UseRealTime();
