// A temporary installation for the benchmarks that go through the shared
// library: a copy of libvexlo.so, a program installed beside it as
// vexlo-ipc (a copy), a grants file and a cache root.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "cache/naming.h"
#include "heap.h"
#include "vexlo.h"
#include "wire.h"

namespace vexlo_bench {

using request_function = vexlo_result (*)(vexlo_request);
using cleanup_function = void (*)(vexlo_result);

inline void copy_file(const std::string& from, const std::string& to, mode_t mode) {
    const std::string partial = to + ".partial";
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    ::chmod(partial.c_str(), mode);
    std::rename(partial.c_str(), to.c_str());  // a running request never sees half a program
}

struct installation {
    std::string dir;
    request_function request = nullptr;
    cleanup_function cleanup = nullptr;

    installation() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexlo-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        dir = pattern;
        copy_file(VEXLO_LIBRARY_FILE, dir + "/libvexlo.so", 0755);
        std::ofstream(dir + "/grants") << "bench.capability 1 2 3\n";
        void* library = ::dlopen((dir + "/libvexlo.so").c_str(), RTLD_NOW);
        if (!library) return;
        request =
            reinterpret_cast<request_function>(::dlsym(library, "vexlo_request_capabilities"));
        cleanup = reinterpret_cast<cleanup_function>(::dlsym(library, "vexlo_cleanup"));
    }
    ~installation() {
        ::nftw(
            dir.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    // Makes the installation the cache root of this process's requests,
    // with cache/ and locks/, and no test mode.
    void use_as_cache_root() const {
        ::mkdir((dir + "/cache").c_str(), 0755);
        ::mkdir((dir + "/locks").c_str(), 0755);
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", dir.c_str(), 1);
        ::unsetenv("VEXLO_INT_TEST_MODE");
    }
    // The cache root as above, with a fresh entry that answers text_a (no
    // data) with status 0 and `body`.
    void cache_answer(const char* text_a, const std::string& body) const {
        use_as_cache_root();
        const std::string key = vexlo::heap_chars(vexlo::cache_key(text_a)).get();
        vexlo_tools::response answer;
        answer.body = body;
        std::ofstream(dir + "/cache/" + key + "-1", std::ios::binary)
            << vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer));
    }
    // Has the stand-in vexlo-ipc (bench/slow_answerer.c) answer text_a with
    // the bench grant, writing its entry under the key's first name and
    // counting its starts; returns the file of its starts, emptied.
    std::string prepare_slow_answer(const std::string& text_a) const {
        const std::string key = vexlo::heap_chars(vexlo::cache_key(text_a.c_str())).get();
        vexlo_tools::response answer;
        answer.value1 = 1;
        answer.value2 = 2;
        answer.value3 = 3;
        const std::string prepared = dir + "/prepared-entry";
        std::ofstream(prepared, std::ios::binary)
            << vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer));
        const std::string starts = dir + "/starts";
        ::unlink(starts.c_str());
        ::setenv("SLOW_ANSWERER_STARTS", starts.c_str(), 1);
        ::setenv("SLOW_ANSWERER_ENTRY", prepared.c_str(), 1);
        ::setenv("SLOW_ANSWERER_ENTRY_AT", (dir + "/cache/" + key + "-1").c_str(), 1);
        return starts;
    }
    // Puts `program` beside the library as its internal executable.
    void install_program(const char* program) const {
        copy_file(program, dir + "/vexlo-ipc", 0755);
    }
};

// Runs `request` once an iteration through the installation and keeps in
// best_ms the least mean time of the runs (repetitions included), the least
// disturbed. An answer other than the bench grant stops the run with
// `refusal`.
inline void time_granted_requests(benchmark::State& state, const installation& install,
                                  const vexlo_request& request, const char* refusal,
                                  double& best_ms) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const vexlo_result result = install.request(request);
        const bool granted = result.status == 0 && result.value1 == 1;
        install.cleanup(result);
        if (!granted) {
            state.SkipWithError(refusal);
            return;
        }
    }
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    const double mean = spent.count() / static_cast<double>(state.iterations());
    if (best_ms == 0 || mean < best_ms) best_ms = mean;
}

}  // namespace vexlo_bench
