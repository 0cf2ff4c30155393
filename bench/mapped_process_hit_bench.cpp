// A cache hit through a copy of the shared library, in a small process and
// after 20,000 more mappings have been made below the library, as a large
// application has them. Run side by side: BM_HitThroughLibrary/0 first,
// then /20000 in the same process.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "bench_layout.h"

namespace {

const char* const text_a = "bench.mapped";

vexlo_bench::installation& installed() {
    static vexlo_bench::installation at;
    static bool ready = false;
    if (!ready) {
        at.cache_answer(text_a, "granted");
        ready = true;
    }
    return at;
}

// Mappings made after the library was loaded lie below it. Neighbours
// differ in their protection, so that none merge into one.
void add_mappings(long wanted) {
    static long made = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    for (; made < wanted; ++made) {
        const int protection = made % 2 ? PROT_READ : PROT_READ | PROT_WRITE;
        if (::mmap(nullptr, static_cast<std::size_t>(page), protection, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0) == MAP_FAILED)
            throw std::runtime_error("mmap failed");
    }
}

void BM_HitThroughLibrary(benchmark::State& state) {
    vexlo_bench::installation& at = installed();
    if (!at.request) {
        state.SkipWithError("the library copy could not be loaded");
        return;
    }
    add_mappings(state.range(0));
    const vexlo_request request{text_a, "bench", 1, nullptr, 0};
    for (auto _ : state) {
        vexlo_result result = at.request(request);
        if (result.status != 0 || result.body_size != 7) state.SkipWithError("no cache hit");
        at.cleanup(result);
    }
}

BENCHMARK(BM_HitThroughLibrary)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
