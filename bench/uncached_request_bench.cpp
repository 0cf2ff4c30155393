// An uncached request (the cache stage bypassed with VEXLO_INT_TEST_MODE):
// lookup of vexlo-ipc, its start, the exchange and the wait. Once from a
// small process, once from a process holding 2 GiB of touched memory, which
// must cost no more: starting the child must not copy the caller's page
// tables.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "vexlo.h"

namespace {

using request_function = vexlo_result (*)(vexlo_request);
using cleanup_function = void (*)(vexlo_result);

struct installation {
    std::string dir;
    request_function request = nullptr;
    cleanup_function cleanup = nullptr;

    installation() {
        char pattern[] = "/tmp/vexlo-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        {
            std::ifstream in(VEXLO_LIBRARY_FILE, std::ios::binary);
            std::ofstream out(dir + "/libvexlo.so", std::ios::binary);
            out << in.rdbuf();
        }
        {
            std::ifstream in(VEXLO_IPC_PROGRAM, std::ios::binary);
            std::ofstream out(dir + "/vexlo-ipc", std::ios::binary);
            out << in.rdbuf();
        }
        ::chmod((dir + "/vexlo-ipc").c_str(), 0755);
        // No cache/ under the root: vexlo-ipc writes no entries.
        std::ofstream(dir + "/grants") << "bench.capability 1 2 3\n";
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", dir.c_str(), 1);
        ::setenv("VEXLO_GRANTS_FILE", (dir + "/grants").c_str(), 1);
        ::setenv("VEXLO_INT_TEST_MODE", "", 1);
        void* library = ::dlopen((dir + "/libvexlo.so").c_str(), RTLD_NOW);
        if (!library) return;
        request =
            reinterpret_cast<request_function>(::dlsym(library, "vexlo_request_capabilities"));
        cleanup = reinterpret_cast<cleanup_function>(::dlsym(library, "vexlo_cleanup"));
    }
    ~installation() {
        for (const char* name : {"/libvexlo.so", "/vexlo-ipc", "/grants"})
            std::remove((dir + name).c_str());
        ::rmdir(dir.c_str());
    }
};

installation& the_installation() {
    static installation instance;
    return instance;
}

void run_requests(benchmark::State& state) {
    installation& install = the_installation();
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
