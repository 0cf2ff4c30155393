// The cache over many expiries: one request asked 300 times, each answer
// expired at once by moving its entry's modification time back 901 s (a
// test clock), then once more. Prints how many entries of the key are left,
// and a cache hit in that directory against a hit in one that holds a
// single entry, side by side in one run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bench_layout.h"
#include "cache/naming.h"
#include "heap.h"

namespace {

constexpr int expiries = 300;
const vexlo_request request{"bench.capability", "bench-host", 0, "seat", 4};

struct aged_caches {
    vexlo_bench::installation install;
    std::string key;
    std::string aged;    // cache root after the expiries
    std::string single;  // cache root after one request
    int entries_left = -1;
    bool ready = false;

    aged_caches() {
        if (!install.request) return;
        install.install_program(VEXLO_IPC_PROGRAM);
        vexlo::heap_chars k(vexlo::cache_key(request.text_a));
        key = k.get();
        aged = install.dir + "/aged";
        single = install.dir + "/single";
        for (const std::string& root : {aged, single}) {
            ::mkdir(root.c_str(), 0755);
            ::mkdir((root + "/cache").c_str(), 0755);
            ::mkdir((root + "/locks").c_str(), 0755);
        }
        ::setenv("VEXLO_GRANTS_FILE", (install.dir + "/grants").c_str(), 1);
        ::unsetenv("VEXLO_INT_TEST_MODE");
        use(aged);
        for (int i = 0; i < expiries; ++i) {
            if (!ask()) return;
            expire_newest();
        }
        if (!ask()) return;
        entries_left = count_entries(aged + "/cache");
        use(single);
        ready = ask();
        // Warm both paths, so that neither side pays for first touches.
        for (const std::string& root : {aged, single}) {
            use(root);
            for (int i = 0; i < 500 && ready; ++i) ready = ask();
        }
    }

    void use(const std::string& root) const {
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", root.c_str(), 1);
    }
    bool ask() const {
        const vexlo_result result = install.request(request);
        const bool granted = result.status == 0;
        install.cleanup(result);
        return granted;
    }
    // The names of the key's entries: the key, "-" and a number.
    template <class F>
    void each_entry(const std::string& directory, F&& f) const {
        DIR* names = ::opendir(directory.c_str());
        if (!names) return;
        while (const dirent* entry = ::readdir(names))
            if (std::strncmp(entry->d_name, key.c_str(), key.size()) == 0 &&
                entry->d_name[key.size()] == '-')
                f(entry->d_name);
        ::closedir(names);
    }
    int count_entries(const std::string& directory) const {
        int count = 0;
        each_entry(directory, [&](const char*) { ++count; });
        return count;
    }
    void expire_newest() const {
        long newest = 0;
        std::string name;
        each_entry(aged + "/cache", [&](const char* found) {
            const long number = std::strtol(found + key.size() + 1, nullptr, 10);
            if (number > newest) newest = number, name = found;
        });
        if (name.empty()) return;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 901;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, (aged + "/cache/" + name).c_str(), times, 0);
    }
};

aged_caches& caches() {
    static aged_caches instance;
    return instance;
}

double mean_us[2];

void hits(benchmark::State& state, bool after_expiries) {
    aged_caches& c = caches();
    if (!c.ready) {
        state.SkipWithError("the caches could not be prepared");
        return;
    }
    c.use(after_expiries ? c.aged : c.single);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!c.ask()) {
            state.SkipWithError("no answer");
            return;
        }
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    // The best of the runs (repetitions included) is the least disturbed.
    double& best = mean_us[after_expiries ? 0 : 1];
    const double mean = spent.count() / static_cast<double>(state.iterations());
    if (best == 0 || mean < best) best = mean;
    state.counters["entries_of_key"] =
        c.count_entries((after_expiries ? c.aged : c.single) + "/cache");
}

void BM_HitAfter300Expiries(benchmark::State& state) { hits(state, true); }
void BM_HitWithOneEntry(benchmark::State& state) { hits(state, false); }

BENCHMARK(BM_HitAfter300Expiries)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_HitWithOneEntry)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("entries of the key after %d expiries: %d (goal <= 3)\n", expiries,
                caches().entries_left);
    if (mean_us[0] > 0 && mean_us[1] > 0)
        std::printf(
            "cache hit after %d expiries %.1f us, with one entry %.1f us, ratio %.2fx (goal <= "
            "1.2x)\n",
            expiries, mean_us[0], mean_us[1], mean_us[0] / mean_us[1]);
    return 0;
}
