// The peak stack of one request through a copy of the shared library, on a
// cache hit and on a miss that takes the lock and starts vexlo-ipc, with
// the trace off and on: each request runs on a thread whose stack was
// filled with a pattern, and the deepest byte changed is its high water.
// Prints its figures; no Google Benchmark loop, since a depth is no time.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_layout.h"

namespace {

constexpr std::size_t stack_size = 1 << 20;
constexpr unsigned char paint = 0xA5;

struct job {
    const vexlo_bench::installation* at;
    const char* text_a;  // null: nothing but the thread itself
};

void* run(void* argument) {
    const job& j = *static_cast<const job*>(argument);
    if (j.text_a) {
        const vexlo_result result = j.at->request({j.text_a, "bench", 1, nullptr, 0});
        j.at->cleanup(result);
    }
    return nullptr;
}

// Bytes of the thread's stack that the job wrote, its own frames included.
std::size_t high_water(const job& j) {
    void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) std::exit(1);
    std::memset(stack, paint, stack_size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, stack_size);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, run, const_cast<job*>(&j)) != 0) std::exit(1);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    const auto* bytes = static_cast<const unsigned char*>(stack);
    std::size_t untouched = 0;
    while (untouched < stack_size && bytes[untouched] == paint) ++untouched;
    ::munmap(stack, stack_size);
    return stack_size - untouched;
}

}  // namespace

int main() {
    vexlo_bench::installation at;
    if (!at.request) {
        std::fprintf(stderr, "cache_stack_bench: cannot set up the installation\n");
        return 1;
    }
    at.install_program(VEXLO_IPC_PROGRAM);
    at.cache_answer("bench.capability", "granted");
    ::unsetenv("VEXLO_TRACE");
    const std::size_t base = high_water({&at, nullptr});
    struct kind {
        const char* what;
        const char* text_a;
        const char* trace;
    };
    std::printf("peak stack of one request, beyond the thread's own %zu bytes:\n", base);
    for (const kind& k : {kind{"cache hit, trace off", "bench.capability", nullptr},
                          kind{"cache hit, trace on", "bench.capability", "/dev/null"},
                          kind{"miss, lock, vexlo-ipc, trace off", "bench.miss.", nullptr},
                          kind{"miss, lock, vexlo-ipc, trace on", "bench.miss.", "/dev/null"}}) {
        if (k.trace)
            ::setenv("VEXLO_TRACE", k.trace, 1);
        else
            ::unsetenv("VEXLO_TRACE");
        // The deepest of three.
        std::size_t peak = 0;
        for (int round = 0; round < 3; ++round) {
            // A miss asks a name never asked before.
            std::string text = k.text_a;
            if (text.back() == '.') text += std::string(k.what) + std::to_string(round);
            const std::size_t used = high_water({&at, text.c_str()}) - base;
            if (used > peak) peak = used;
        }
        std::printf("  %-34s %6.1f KB\n", k.what, static_cast<double>(peak) / 1024);
    }
    std::printf("goal with the trace off: about 21 KB\n");
    return 0;
}
