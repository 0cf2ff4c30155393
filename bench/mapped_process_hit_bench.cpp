// A cache hit through a copy of the shared library, in a small process and
// after 20,000 more mappings have been made below the library, as a large
// application has them. Run side by side: BM_HitThroughLibrary/0 first,
// then /20000 in the same process.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "cache/naming.h"
#include "heap.h"
#include "vexlo.h"
#include "wire.h"

namespace {

const char* const text_a = "bench.mapped";

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!out) throw std::runtime_error("cannot copy " + from);
}

// libvexlo.so in a temporary directory, a cache root with one fresh entry
// for the request; removed at exit.
struct installation {
    std::string dir;
    vexlo_result (*ask)(vexlo_request) = nullptr;
    void (*cleanup)(vexlo_result) = nullptr;

    installation() {
        char pattern[] = "/tmp/vexlo-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        copy_file(VEXLO_LIBRARY_FILE, dir + "/libvexlo.so");
        ::mkdir((dir + "/cache").c_str(), 0755);
        ::mkdir((dir + "/locks").c_str(), 0755);
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", dir.c_str(), 1);
        ::unsetenv("VEXLO_INT_TEST_MODE");
        const std::string key = vexlo::heap_chars(vexlo::cache_key(text_a)).get();
        vexlo_tools::response answer;
        answer.body = "granted";
        std::ofstream(dir + "/cache/" + key + "-1", std::ios::binary)
            << vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer));
        void* library = ::dlopen((dir + "/libvexlo.so").c_str(), RTLD_NOW);
        if (!library) throw std::runtime_error("cannot load the copy");
        ask = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
            ::dlsym(library, "vexlo_request_capabilities"));
        cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(library, "vexlo_cleanup"));
    }
    ~installation() {
        ::nftw(
            dir.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
};

installation& installed() {
    static installation one;
    return one;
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
    installation& at = installed();
    add_mappings(state.range(0));
    const vexlo_request request{text_a, "bench", 1, nullptr, 0};
    for (auto _ : state) {
        vexlo_result result = at.ask(request);
        if (result.status != 0 || result.body_size != 7) state.SkipWithError("no cache hit");
        at.cleanup(result);
    }
}

BENCHMARK(BM_HitThroughLibrary)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
