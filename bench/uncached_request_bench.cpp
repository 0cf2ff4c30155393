// An uncached request (the cache stage bypassed with VEXLO_INT_TEST_MODE):
// lookup of vexlo-ipc, its start, the exchange and the wait.
//
// The registered benchmarks run it once from a small process, once from a
// process holding 2 GiB of touched memory, which must cost no more:
// starting the child must not copy the caller's page tables.
//
// Then the miss against the minimal answerer (bench/minimal_answerer.c),
// each installed beside its own copy of the library: 30 interleaved pairs
// of 20 requests each, the median of the pairs' ratios (goal <= 1.05x),
// twice: decided by a user grants file with the cache root given, as
// above, and by a system file whose decision evaluates one group= section
// with no cache-root variable (the cache root from HOME, a directory of the
// benchmark's), with the host's name-service sources and again with files
// alone, for a member by her primary group, by the group's member list and
// by her supplementary list alone, and for a non-member, and once with no
// cache entry written, which leaves the lookups' own cost. The second needs
// root: it runs in a private mount namespace where the system file,
// /etc/passwd and /etc/group are the benchmark's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench_layout.h"
#include "private_mounts.h"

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

constexpr int pairs = 30;
constexpr int requests_per_run = 20;

// Seconds for `requests_per_run` granted requests, or a negative number.
double run_of(const vexlo_bench::installation& install) {
    const vexlo_request request{"bench.capability", "bench-host", 0, nullptr, 0};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests_per_run; ++i) {
        const vexlo_result result = install.request(request);
        const bool granted = result.status == 0 && result.value1 == 1;
        install.cleanup(result);
        if (!granted) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median ratio of vexlo-ipc's run to the minimal answerer's over
// interleaved pairs, or a negative number when a request was refused.
double median_ratio(const vexlo_bench::installation& ours,
                    const vexlo_bench::installation& minimal) {
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        const double a = run_of(ours);
        const double b = run_of(minimal);
        if (a < 0 || b < 0) return -1;
        ratios.push_back(a / b);
    }
    std::sort(ratios.begin(), ratios.end());
    return (ratios[pairs / 2 - 1] + ratios[pairs / 2]) / 2;
}

void report(const char* how, double ratio) {
    if (ratio < 0)
        std::printf("miss against the minimal answerer, %s: a request was not granted\n", how);
    else
        std::printf(
            "miss against the minimal answerer, %s: median of %d interleaved pairs %.3fx (goal "
            "<= 1.05x)\n",
            how, pairs, ratio);
    std::fflush(stdout);
}

void compare_with_user_file() {
    vexlo_bench::installation ours;
    vexlo_bench::installation minimal;
    if (!ours.request || !minimal.request) return;
    ours.install_program(VEXLO_IPC_PROGRAM);
    minimal.install_program(MINIMAL_ANSWERER);
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", ours.dir.c_str(), 1);
    ::setenv("VEXLO_GRANTS_FILE", (ours.dir + "/grants").c_str(), 1);
    ::setenv("VEXLO_INT_TEST_MODE", "", 1);
    report("user grants file, cache root given", median_ratio(ours, minimal));
}

// How the user stands with the group of the section: each takes the
// membership rule down another path. Her account is always root's.
struct group_case {
    const char* how;
    const char* passwd_gid;  // her primary group
    const char* groups;      // /etc/group
    const char* grants;      // the system file
};

constexpr group_case group_cases[] = {
    {"member by her primary group", "4242", "root:x:0:\nbenchers:x:4242:\n",
     "[group=benchers]\nbench.capability 1 2 3\n"},
    {"member by the group's member list", "0", "root:x:0:\nbenchers:x:4242:root\n",
     "[group=benchers]\nbench.capability 1 2 3\n"},
    // Her list has 4242 through another name of the same gid: only
    // getgrouplist tells.
    {"member only by her supplementary list", "0",
     "root:x:0:\nbenchers:x:4242:\nbenchalias:x:4242:root\n",
     "[group=benchers]\nbench.capability 1 2 3\n"},
    {"not a member, granted by a later section", "0", "root:x:0:\nbenchers:x:4242:\n",
     "[group=benchers]\nbench.capability 7 7 7\n[*]\nbench.capability 1 2 3\n"},
    // The lookups alone: the answers above each write a cache entry, which
    // the minimal answerer never does.
    {"member by the group's member list, no entry written (@cache-grants 0)", "0",
     "root:x:0:\nbenchers:x:4242:root\n",
     "@cache-grants 0\n[group=benchers]\nbench.capability 1 2 3\n"},
};

void compare_group_cases(const vexlo_bench::installation& ours,
                         const vexlo_bench::installation& minimal, const char* sources) {
    for (const group_case& each : group_cases) {
        // Written in place: the bound files keep their inodes.
        std::ofstream(ours.dir + "/passwd")
            << "root:x:0:" << each.passwd_gid << ":root:" << ours.dir << "/home:/bin/sh\n";
        std::ofstream(ours.dir + "/group") << each.groups;
        std::ofstream(VEXLO_BENCH_SYSCONFDIR "/vexlo/grants") << each.grants;
        const std::string how = std::string("one group= section, ") + sources + ", " + each.how;
        report(how.c_str(), median_ratio(ours, minimal));
    }
}

// In a forked child: the process's namespace ends with it.
void compare_with_group_section() {
    if (::geteuid() != 0) {
        std::printf("miss against the minimal answerer, one group= section: needs root\n");
        return;
    }
    const pid_t child = ::fork();
    if (child != 0) {
        ::waitpid(child, nullptr, 0);
        return;
    }
    {
        vexlo_bench::installation ours;
        vexlo_bench::installation minimal;
        const std::string scratch = ours.dir + "/sysconf";
        ::mkdir(scratch.c_str(), 0755);
        std::ofstream(ours.dir + "/passwd");
        std::ofstream(ours.dir + "/group");
        if (!ours.request || !minimal.request || !vexlo_test::enter_private_namespace() ||
            !vexlo_test::overlay_directory(VEXLO_BENCH_SYSCONFDIR "/vexlo", scratch) ||
            !vexlo_test::bind_file(ours.dir + "/passwd", "/etc/passwd") ||
            !vexlo_test::bind_file(ours.dir + "/group", "/etc/group")) {
            std::printf("miss against the minimal answerer, one group= section: no namespace\n");
        } else {
            ours.install_program(VEXLO_IPC_PROGRAM);
            minimal.install_program(MINIMAL_ANSWERER);
            ::unsetenv("VEXLO_CACHED_LICENSES_LOCATION");
            ::unsetenv("VEXLO_GRANTS_FILE");
            // The home the password file names, never the real one.
            ::mkdir((ours.dir + "/home").c_str(), 0755);
            ::setenv("HOME", (ours.dir + "/home").c_str(), 1);
            ::setenv("VEXLO_INT_TEST_MODE", "", 1);
            compare_group_cases(ours, minimal, "the host's name-service sources");
            // The same with the name service reduced to files, as the
            // host's own sources may load modules the lookups need.
            std::ofstream(ours.dir + "/nsswitch.conf") << "passwd: files\ngroup: files\n";
            if (::access("/etc/nsswitch.conf", F_OK) == 0 &&
                vexlo_test::bind_file(ours.dir + "/nsswitch.conf", "/etc/nsswitch.conf"))
                compare_group_cases(ours, minimal, "passwd and group from files alone");
        }
    }
    // exit, not _exit, after the installations' destructors have run.
    std::exit(0);
}

}  // namespace

BENCHMARK(BM_UncachedRequestSmallProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UncachedRequestWith2GiBTouched)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_with_user_file();
    compare_with_group_section();
    return 0;
}
